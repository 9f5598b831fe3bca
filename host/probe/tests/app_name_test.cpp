#include "app_name.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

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

// The normal form must not depend on the user's language: under a Turkish locale the C library
// and GLib lower-case "I" to a dotless "ı".
TEST(AppName, SameUnderTurkishLocale) {
  // The build makes the locale in its own folder, so no system-wide set-up is needed.
  setenv("LOCPATH", ZELKIN_TEST_LOCALE_DIR, 1);
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "the tr_TR.UTF-8 locale is missing";
  const struct {
    const char* executable;
    const char* expected;
  } cases[] = {
      {"INSTALLER.EXE", "installer"},
      {"DISCORD", "discord"},
      {"Minecraft.exe", "minecraft"},
      {"\u0130STANBUL", "i\u0307stanbul"},  // U+0130 by the full mapping: "i" and a combining dot
      {"\u0131rmak", "\u0131rmak"},         // a dotless "ı" stays itself
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},             // final sigma
      {"ΟΔΥΣΣΕΥΣ.EXE", "οδυσσευσ"},         // not final: "." is case-ignorable and "E" follows
      {"ΣΑΣ ΣΑΣ", "σας σας"},                // final sigma at each word's end
  };
  for (const auto& c : cases) EXPECT_EQ(app_name(c.executable), c.expected) << c.executable;
  std::setlocale(LC_ALL, previous.c_str());
  unsetenv("LOCPATH");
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

TEST(FileNames, LastComponent) {
  EXPECT_EQ(file_name_of("/usr/lib/chromium/chromium"), "chromium");
  EXPECT_EQ(file_name_of("/"), "");
  EXPECT_EQ(file_name_of("plain"), "plain");
}

}  // namespace
}  // namespace zelkin::probe
