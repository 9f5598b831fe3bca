// App names under a user's locale that lower-cases differently (Linux: the process's C locale).
#include "app_name.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace zelkin::probe {
namespace {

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

}  // namespace
}  // namespace zelkin::probe
