#include "shell/linux/autostart_xdg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "shell/desktop_entry.hpp"

namespace zelkin::shell {

namespace {

namespace fs = std::filesystem;

// Entries are a few hundred bytes; anything much larger is not one of ours and is read as garbage.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

enum class Read { Ok, Missing, Failed };

Read read_file(const fs::path& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Read::Missing : Read::Failed;
  text.clear();
  char buffer[4096];
  Read result = Read::Ok;
  while (text.size() < kMaxEntryBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Read::Failed;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Write to a fresh file beside the target, then rename: a desktop never reads half an entry.
bool write_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return false;
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Found as GLib finds a desktop entry's program: a name holding '/' as that path, any other in
// PATH; it must be an executable file. A few stat calls beside the entry's own read.
bool is_program(const std::string& name) {
  auto executable_file = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return executable_file(name);
  const char* variable = std::getenv("PATH");
  const std::string list = variable && *variable ? variable : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(start, end - start);
    if (executable_file((dir.empty() ? std::string(".") : dir) + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

bool entry_starts(const std::string& text) { return starts_at_sign_in(read_desktop_entry(text), is_program); }

}  // namespace

XdgPlaces xdg_places_from_environment() {
  XdgPlaces places;
  // Relative values are invalid for XDG base directories and are ignored.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config_home && config_home[0] == '/') places.config_home = config_home;
  else if (home && home[0] == '/') places.config_home = fs::path(home) / ".config";
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') places.config_dirs.emplace_back(dir);
    start = end + 1;
  }
  return places;
}

XdgAutostart::XdgAutostart(XdgPlaces places, std::string file_name, std::string product_name,
                           std::string executable, std::string icon)
    : places_(std::move(places)),
      file_name_(std::move(file_name)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)),
      icon_(std::move(icon)) {}

fs::path XdgAutostart::user_entry() const { return places_.config_home / "autostart" / file_name_; }

bool XdgAutostart::system_entry_starts() const {
  // The first system folder that has the file decides; later ones are shadowed by it.
  for (const auto& dir : places_.config_dirs) {
    std::string text;
    Read read = read_file(dir / "autostart" / file_name_, text);
    if (read == Read::Missing) continue;
    return read == Read::Ok && entry_starts(text);
  }
  return false;
}

bool XdgAutostart::turn_on() {
  if (places_.config_home.empty() || executable_.empty()) return false;
  const auto text = autostart_entry_text(product_name_, executable_, icon_);
  return text && write_file_atomically(user_entry(), *text);
}

bool XdgAutostart::turn_off() {
  if (places_.config_home.empty()) return false;
  std::error_code error;
  fs::remove(user_entry(), error);
  if (error) return false;
  // Without a user file of the same name, a system-wide entry would start the program anyway.
  if (system_entry_starts()) return write_file_atomically(user_entry(), hidden_entry_text(product_name_));
  return true;
}

std::optional<bool> XdgAutostart::read_state() {
  if (places_.config_home.empty()) return std::nullopt;
  std::string text;
  switch (read_file(user_entry(), text)) {
    case Read::Ok: return entry_starts(text);
    case Read::Failed: return std::nullopt;
    case Read::Missing: return system_entry_starts();
  }
  return std::nullopt;
}

bool in_build_tree(const fs::path& executable) {
  std::error_code error;
  return fs::exists(executable.parent_path().parent_path() / "CMakeCache.txt", error);
}

}  // namespace zelkin::shell
