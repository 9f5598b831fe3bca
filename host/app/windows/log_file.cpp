#include "log_file.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

namespace zelkin::app::windows {

namespace {

LogFile* program_log = nullptr;

std::string timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_s(&utc, &now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  return text;
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, std::uintmax_t limit, bool echo)
    : path_(std::move(path)), limit_(limit), echo_(echo) {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(path_.parent_path(), error);
}

void LogFile::write(std::string_view line) {
  std::string text = std::string(line.substr(0, kLongestLine));
  if (echo_) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  if (path_.empty()) return;
  text = timestamp() + text + "\r\n";
  std::lock_guard lock(mutex_);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path_, error);
  if (!error && size + text.size() > limit_) {
    std::filesystem::path old = path_;
    old += ".old";
    std::filesystem::rename(path_, old, error);
    if (error) std::filesystem::remove(path_, error);
  }
  std::ofstream file(path_, std::ios::binary | std::ios::app);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void set_program_log(LogFile* log) { program_log = log; }

void log_line(std::string_view line) {
  if (program_log) {
    program_log->write(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace zelkin::app::windows
