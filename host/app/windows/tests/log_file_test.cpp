// The log file stays within its limit: the full file becomes the ".old" one, lines are cut.
#include "app/windows/log_file.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelkin::app::windows {
namespace {

// Deletes the parent and returns a path two levels under the temp folder without creating it, so
// the tests rely on LogFile to create the folders.
std::filesystem::path fresh_folder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  auto folder = std::filesystem::path(temp) / L"zelkin-log-test" / L"nested";
  std::filesystem::remove_all(folder.parent_path());
  return folder;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LogFile, KeepsTheNewestLinesWithinItsLimit) {
  const auto folder = fresh_folder();
  LogFile log(folder / L"zelkin-laptop.log", 300, false);
  for (int i = 0; i < 40; ++i) log.write("line " + std::to_string(i));
  const auto now = read(folder / L"zelkin-laptop.log");
  const auto old = read(folder / L"zelkin-laptop.log.old");
  EXPECT_LE(now.size(), 300u);
  EXPECT_LE(old.size(), 300u);
  EXPECT_NE(now.find("Z line 39\r\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("line 0\r\n"), std::string::npos);
  EXPECT_FALSE(old.empty());
  std::filesystem::remove_all(folder.parent_path());
}

TEST(LogFile, CutsLongLines) {
  const auto folder = fresh_folder();
  LogFile log(folder / L"zelkin-laptop.log", LogFile::kDefaultLimit, false);
  // 500 bytes over the longest line allowed. The expected result is exactly kLongestLine x's
  // followed by CRLF, with no run of kLongestLine + 1.
  log.write(std::string(LogFile::kLongestLine + 500, 'x'));
  const auto text = read(folder / L"zelkin-laptop.log");
  EXPECT_EQ(text.find(std::string(LogFile::kLongestLine + 1, 'x')), std::string::npos);
  EXPECT_NE(text.find(std::string(LogFile::kLongestLine, 'x') + "\r\n"), std::string::npos);
  std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace zelkin::app::windows
