#include "linux_platform.hpp"

#include "../app_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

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

// A small /proc file read whole (stat and comm are a few hundred bytes at most).
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(1024, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t got = read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  close(fd);
  text.resize(used);
  return text;
}

// The numeric fields of /proc/<pid>/stat after the name, which is in parentheses and may itself
// hold spaces and parentheses: field 3 (state) is fields[0].
std::vector<std::string_view> stat_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 > text.size()) return fields;
  text.remove_prefix(close + 2);
  while (!text.empty()) {
    const auto space = text.find_first_of(" \n");
    fields.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return fields;
}

unsigned long long number(std::string_view field) {
  unsigned long long value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

// The executable file name of one process under `proc_root`, or nothing for a kernel thread or a
// process that is gone.
std::optional<std::string> read_executable(const std::string& proc_root, long pid) {
  const std::string base = proc_root + "/" + std::to_string(pid);
  if (auto target = read_link(base + "/exe")) {
    std::string name = file_name_of(*target);
    if (!name.empty()) return name;
  }
  // Kernel threads are not programs: they have no executable and carry the PF_KTHREAD flag.
  if (const auto stat = read_small_file(base + "/stat")) {
    const auto fields = stat_fields(*stat);
    constexpr unsigned long long pf_kthread = 0x00200000;
    if (fields.size() > 6 && (number(fields[6]) & pf_kthread) != 0) return std::nullopt;
  }
  // Other users' processes: the kernel's own (shortened) name.
  auto comm = read_small_file(base + "/comm");
  if (!comm) return std::nullopt;
  if (const auto end = comm->find('\n'); end != std::string::npos) comm->resize(end);
  if (comm->empty()) return std::nullopt;
  return comm;
}

std::optional<long> pid_of(const char* name) {
  if (!std::isdigit(static_cast<unsigned char>(name[0]))) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  if (*end != '\0' || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::string> process_executable(pid_t pid) { return read_executable("/proc", pid); }

ProcessTable::ProcessTable(std::string proc_root) : root_(std::move(proc_root)) {}

std::optional<std::vector<std::string>> ProcessTable::executable_names() {
  DIR* proc = opendir(root_.c_str());
  if (!proc) {
    entries_.clear();
    return std::nullopt;
  }
  ++round_;
  std::unordered_map<long, Entry> seen;
  seen.reserve(entries_.size() + 16);
  std::vector<std::string> names;
  names.reserve(entries_.size() + 16);
  std::size_t index = 0;
  while (const dirent* entry = readdir(proc)) {
    const auto pid = pid_of(entry->d_name);
    if (!pid) continue;
    // A process directory's inode number is new for every process that takes this pid, and the
    // listing gives it for free. A program may still replace itself (exec): a new process most
    // often does so at once, so it is read again in the next listings too, and every process is
    // read again now and then.
    auto known = entries_.find(*pid);
    const bool same = known != entries_.end() && known->second.inode == entry->d_ino;
    const bool young = same && round_ - known->second.first_seen < young_rounds;
    const bool recheck = (index++ + round_) % recheck_rounds == 0;
    Entry current;
    if (same && !young && !recheck) {
      current = std::move(known->second);
    } else {
      current = Entry{entry->d_ino, read_executable(root_, *pid), same ? known->second.first_seen : round_};
    }
    // A process that ended while we looked is simply not listed.
    if (current.executable) names.push_back(*current.executable);
    seen.emplace(*pid, std::move(current));
  }
  closedir(proc);
  entries_ = std::move(seen);
  return names;
}

std::optional<std::string> ProcessTable::executable_of(pid_t pid) const {
  const auto known = entries_.find(pid);
  if (known == entries_.end()) return read_executable(root_, pid);
  return known->second.executable;
}

std::optional<std::vector<std::string>> ProcProcessLister::executable_names() {
  if (table_) return table_->executable_names();
  ProcessTable once;
  return once.executable_names();
}

std::optional<std::string> ProcProcessLister::own_executable_path() {
  return read_link("/proc/self/exe");
}

}  // namespace zelkin::probe::linux_x11
