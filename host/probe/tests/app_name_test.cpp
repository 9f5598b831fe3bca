#include "app_name.hpp"

#include <gtest/gtest.h>

namespace zelkin::probe {
namespace {

TEST(AppName, NormalForm) {
  const struct {
    const char* executable;
    const char* expected;
  } cases[] = {
      {"Chrome.EXE", "chrome"},
      {"setup.exe.exe", "setup.exe"},  // only one ".exe" goes
      {"notepad++", "notepad++"},
      {"tool.bin", "tool.bin"},
      {"Zoom.exe", "zoom"},
      {"ÉDITEUR.EXE", "éditeur"},      // non-ASCII capitals too
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},        // final sigma by the full mapping
      {"AB", "ab"},                    // shorter than 4 bytes: only lower-cased
      {"FILE.EX", "file.ex"},
      {".exe", ""},                    // exactly 4 bytes
      {"My App.Exe", "my app"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app_name(c.executable), c.expected) << c.executable;
}

TEST(AppName, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(app_name("A\xFF" "B.exe"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(valid_utf8("ok\xC3"), "ok\xEF\xBF\xBD");
}

TEST(AppNames, SortedByBytesEachOnce) {
  std::vector<std::string> executables = {"Zoom.exe", "explorer.exe", "chrome.exe", "éditeur", "7zip.exe"};
  for (int i = 0; i < 10; ++i) executables.push_back("Chrome.EXE");
  const std::vector<std::string> expected = {"7zip", "chrome", "explorer", "zoom", "éditeur"};
  EXPECT_EQ(app_names(executables), expected);
}

TEST(FileNames, LastComponentAndExtension) {
  EXPECT_EQ(file_name_of("/usr/lib/chromium/chromium"), "chromium");
  EXPECT_EQ(file_name_of("/"), "");
  EXPECT_EQ(file_name_of("plain"), "plain");
  EXPECT_EQ(without_last_extension("python3.11"), "python3");
  EXPECT_EQ(without_last_extension("chrome"), "chrome");
  EXPECT_EQ(without_last_extension(".hidden"), ".hidden");
}

}  // namespace
}  // namespace zelkin::probe
