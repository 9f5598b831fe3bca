// Starting with the computer, over a temporary XDG_CONFIG_HOME: the first-run default, the
// `autostart` command, and what a desktop's own switches read as.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "shell/autostart.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/linux/autostart_xdg.hpp"

namespace zelkin::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "com.vantorel.zelkin.laptop.desktop";

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One temporary user: XDG_CONFIG_HOME and one system folder, both set in the environment.
struct User {
  fs::path root;
  fs::path config_home;
  fs::path system_dir;
  std::string executable = "/opt/zelkin/bin/zelkin-laptop";

  User() {
    char name[] = "/tmp/zelkin-autostart-XXXXXX";
    root = ::mkdtemp(name);
    config_home = root / "config";
    system_dir = root / "xdg";
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", system_dir.c_str(), 1);
  }
  ~User() {
    fs::remove_all(root);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
  }
  fs::path program_folder() const { return xdg_places_from_environment().config_home / "com.vantorel.zelkin.laptop"; }
  fs::path marker() const { return program_folder() / kAutostartMarker; }
  fs::path entry() const { return config_home / "autostart" / kEntryName; }
  XdgAutostart registrar() const {
    return XdgAutostart(xdg_places_from_environment(), kEntryName, "Zelk In for laptop", executable,
                        "com.vantorel.zelkin.laptop");
  }
  // A program start: the first-run default, then the page's read of the state.
  bool start() const {
    auto r = registrar();
    apply_first_run_default(program_folder(), r);
    return autostart_command(r, std::nullopt);
  }
  bool command(std::optional<bool> set) const {
    auto r = registrar();
    return autostart_command(r, set);
  }
};

struct Case {
  const char* name;
  std::function<void(User&)> before;  // what the user or the desktop did before the start
  bool state_after_start;
  bool marker_after_start;
};

TEST(Autostart, StartsFromTheUsersChoices) {
  const Case cases[] = {
      {"first start turns it on", [](User&) {}, true, true},
      {"turned off, then a restart keeps it off",
       [](User& u) {
         u.start();
         EXPECT_FALSE(u.command(false));
       },
       false, true},
      {"marker deleted by hand turns it on again",
       [](User& u) {
         u.start();
         u.command(false);
         fs::remove(u.marker());
       },
       true, true},
      {"a folder named like the marker counts as present",
       [](User& u) { fs::create_directories(u.marker()); }, false, true},
      {"Hidden=true reads as off",
       [](User& u) {
         u.start();
         write(u.entry(), read_all(u.entry()) + "Hidden=true\n");
       },
       false, true},
      {"X-GNOME-Autostart-enabled=false reads as off",
       [](User& u) {
         u.start();
         std::string text = read_all(u.entry());
         text.replace(text.find("X-GNOME-Autostart-enabled=true"), 30, "X-GNOME-Autostart-enabled=false");
         write(u.entry(), text);
       },
       false, true},
      {"the program folder cannot be made: nothing written, stays off",
       [](User& u) { write(u.config_home, "a file where the folder should be"); }, false, false},
      {"the autostart folder cannot be made: marker written, stays off",
       [](User& u) { write(u.config_home / "autostart", "a file where the folder should be"); }, false, true},
      {"a system-wide entry starts it without a user entry",
       [](User& u) {
         write(u.marker(), "");
         write(u.system_dir / "autostart" / kEntryName,
               autostart_entry_text("Zelk In for laptop", "/usr/bin/zelkin-laptop", "x"));
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user;
    c.before(user);
    EXPECT_EQ(user.start(), c.state_after_start);
    struct stat info {};
    EXPECT_EQ(::lstat(user.marker().c_str(), &info) == 0, c.marker_after_start);
    if (c.marker_after_start && S_ISREG(info.st_mode)) EXPECT_EQ(info.st_size, 0);
  }
}

TEST(Autostart, FirstStartWritesAnEntryThatStartsTheProgramHidden) {
  User user;
  user.executable = "/home/a user/it's \"here\" $HOME `x` 100%\\bin/zelkin-laptop";
  ASSERT_TRUE(user.start());
  DesktopEntry entry = read_desktop_entry(read_all(user.entry()));
  EXPECT_TRUE(starts_at_sign_in(entry));
  auto arguments = exec_arguments(entry.exec);
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments, (std::vector<std::string>{user.executable, "--hidden"}));
  EXPECT_NE(read_all(user.entry()).find("Name=Zelk In for laptop\n"), std::string::npos);
}

TEST(Autostart, CommandTurnsOnAndOff) {
  User user;
  user.start();
  EXPECT_TRUE(user.command(true));  // already on
  EXPECT_TRUE(user.command(std::nullopt));
  EXPECT_FALSE(user.command(false));
  EXPECT_FALSE(fs::exists(user.entry()));
  EXPECT_FALSE(user.command(false));  // already off
  EXPECT_TRUE(user.command(true));
  EXPECT_TRUE(fs::exists(user.marker()));  // the command never touches the marker
}

TEST(Autostart, TurningOffShadowsASystemWideEntry) {
  User user;
  write(user.system_dir / "autostart" / kEntryName,
        autostart_entry_text("Zelk In for laptop", "/usr/bin/zelkin-laptop", "x"));
  EXPECT_TRUE(user.command(std::nullopt));
  EXPECT_FALSE(user.command(false));
  EXPECT_TRUE(read_desktop_entry(read_all(user.entry())).hidden);
  EXPECT_TRUE(user.command(true));
}

TEST(Autostart, UnreadableEntryReadsOff) {
  User user;
  fs::create_directories(user.entry());  // a folder in place of the entry cannot be read as one
  EXPECT_FALSE(user.command(std::nullopt));
}

TEST(Autostart, NoConfigFolderAtAll) {
  XdgAutostart registrar({}, kEntryName, "Zelk In for laptop", "/bin/true", "x");
  apply_first_run_default(std::nullopt, registrar);
  EXPECT_FALSE(autostart_command(registrar, true));
}

TEST(DesktopEntry, ExecArguments) {
  struct {
    const char* value;
    std::optional<std::vector<std::string>> arguments;
  } cases[] = {
      {R"(/usr/bin/x --hidden)", std::vector<std::string>{"/usr/bin/x", "--hidden"}},
      {R"("/a b/x" --hidden)", std::vector<std::string>{"/a b/x", "--hidden"}},
      {R"("/a\\\\b" y)", std::vector<std::string>{"/a\\b", "y"}},
      {R"("/a\\"b" y)", std::vector<std::string>{"/a\"b", "y"}},
      {R"(x 100%%)", std::vector<std::string>{"x", "100%"}},
      {R"(x %u)", std::nullopt},
      {R"("/a b)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(exec_arguments(c.value), c.arguments);
  }
}

TEST(DesktopEntry, OnlyTheMainGroupCounts) {
  DesktopEntry entry = read_desktop_entry(
      "# comment\n[Desktop Entry]\nExec=x\n Hidden = false \n[Desktop Action off]\nHidden=true\n"
      "X-GNOME-Autostart-enabled=false\n");
  EXPECT_TRUE(starts_at_sign_in(entry));
  EXPECT_EQ(entry.exec, "x");
}

}  // namespace
}  // namespace zelkin::shell
