// The program's log on Windows: a program without a console has no terminal for its diagnostics,
// so each line goes to the standard error stream (when the program has one) and to a file in the
// program's data folder. The file stays small: past its limit it becomes the ".old" file (the one
// before is dropped) and a new one starts. Diagnostics only: no addresses, keys or page data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zelkin::app::windows {

class LogFile {
 public:
  static constexpr std::uintmax_t kDefaultLimit = 1024 * 1024;
  // Lines longer than this are cut: the file's size stays bounded whatever is logged.
  static constexpr std::size_t kLongestLine = 4096;

  // Writes to `path` (its folder is created); an empty path logs to the standard error stream only.
  explicit LogFile(std::filesystem::path path, std::uintmax_t limit = kDefaultLimit, bool echo = true);

  // One line with the time (UTC) in front. Safe from any thread; a file that cannot be written
  // loses the line, the standard error stream still gets it.
  void write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uintmax_t limit_;
  bool echo_;
  std::mutex mutex_;
};

// The program's log for its whole life; set once at start.
void set_program_log(LogFile* log);
// A line for the program's log, or the standard error stream alone before there is one.
void log_line(std::string_view line);

}  // namespace zelkin::app::windows
