#include "linux_platform.hpp"

#include "../app_name.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelkin::probe::linux_x11 {

namespace {

std::optional<std::string> read_link(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t length = readlink(path.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  // A replaced or removed program file still names the process; drop the kernel's marker.
  constexpr std::string_view deleted = " (deleted)";
  if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

// Kernel threads are not programs: they have no executable and carry the PF_KTHREAD flag.
bool kernel_thread(const std::string& base) {
  std::ifstream stat(base + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  const auto close = text.rfind(')');  // the name in parentheses may itself hold spaces
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, then flags.
  for (int i = 0; i < 7 && fields >> field; ++i) {
  }
  constexpr unsigned long pf_kthread = 0x00200000;
  return !field.empty() && (std::strtoul(field.c_str(), nullptr, 10) & pf_kthread) != 0;
}

}  // namespace

std::optional<std::string> process_executable(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  if (auto target = read_link(base + "/exe")) {
    std::string name = file_name_of(*target);
    if (!name.empty()) return name;
  }
  if (kernel_thread(base)) return std::nullopt;
  // Other users' processes: the kernel's own (shortened) name.
  std::ifstream comm(base + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

std::optional<std::vector<std::string>> ProcProcessLister::executable_names() {
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // A process that ended while we looked is simply not listed.
    if (auto executable = process_executable(static_cast<pid_t>(pid))) names.push_back(std::move(*executable));
  }
  closedir(proc);
  return names;
}

std::optional<std::string> ProcProcessLister::own_executable_path() {
  return read_link("/proc/self/exe");
}

}  // namespace zelkin::probe::linux_x11
