// Starting with the computer, over a temporary XDG_CONFIG_HOME: the first-run default, the
// `autostart` command, and what a desktop's own switches read as.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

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

// One temporary user: XDG_CONFIG_HOME and one system folder, both set in the environment, and the
// program: a script that writes the arguments it was started with to `launched`.
struct User {
  fs::path root;
  fs::path config_home;
  fs::path system_dir;
  fs::path launched;
  std::string executable;

  explicit User(const std::string& program_folder = "it's a \"home\" 100%") {
    char name[] = "/tmp/zelkin-autostart-XXXXXX";
    root = ::mkdtemp(name);
    config_home = root / "config";
    system_dir = root / "xdg";
    launched = root / "launched";
    executable = (root / program_folder / "bin" / "zelkin-laptop").string();
    write(executable, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + launched.string() + ".part && mv " +
                          launched.string() + ".part " + launched.string() + "\n");
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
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

// Replaces the entry's line that has the same key as `line`.
void replace_line(User& user, const std::string& line) {
  std::string text = read_all(user.entry());
  const std::string key = line.substr(0, line.find('=') + 1);
  std::size_t start = text.find("\n" + key) + 1;
  text.replace(start, text.find('\n', start) - start, line);
  write(user.entry(), text);
}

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
       [](User& u) { u.start(); replace_line(u, "X-GNOME-Autostart-enabled=false"); }, false, true},
      {"X-GNOME-Autostart-enabled=0 reads as off", [](User& u) { u.start(); replace_line(u, "X-GNOME-Autostart-enabled=0"); },
       false, true},
      {"Hidden=1 reads as off", [](User& u) { u.start(); write(u.entry(), read_all(u.entry()) + "Hidden=1\n"); },
       false, true},
      {"an entry naming a deleted folder reads as off",
       [](User& u) {
         u.start();
         fs::remove_all(fs::path(u.executable).parent_path().parent_path());
       },
       false, true},
      {"an entry naming a file that is not executable reads as off",
       [](User& u) {
         u.start();
         fs::permissions(u.executable, fs::perms::owner_read | fs::perms::owner_write);
       },
       false, true},
      {"a TryExec naming a missing program reads as off",
       [](User& u) {
         u.start();
         write(u.entry(), read_all(u.entry()) + "TryExec=/nowhere/zelkin-laptop\n");
       },
       false, true},
      {"an entry of an older form, which GLib cannot start from a folder holding %, reads as off",
       [](User& u) {
         u.start();
         replace_line(u, "Exec=" + exec_argument(u.executable) + " --hidden");
       },
       false, true},
      {"the program folder cannot be made: nothing written, stays off",
       [](User& u) { write(u.config_home, "a file where the folder should be"); }, false, false},
      {"the autostart folder cannot be made: marker written, stays off",
       [](User& u) { write(u.config_home / "autostart", "a file where the folder should be"); }, false, true},
      {"a system-wide entry starts it without a user entry",
       [](User& u) {
         write(u.marker(), "");
         write(u.system_dir / "autostart" / kEntryName, *autostart_entry_text("Zelk In for laptop", u.executable, "x"));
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

// The written entry as a desktop starts it: GLib reads it and starts the program.
TEST(Autostart, TheEntryStartsTheProgramHiddenWhenGlibLaunchesIt) {
  struct {
    const char* program_folder;
    bool registers;
  } cases[] = {
      {"it's a \"home\" with `$HOME` and \\", true},
      {"100% \"sure\" it's %u", true},
      // `env` would take the path as a variable: nothing written, and the box shows it.
      {"a=b 100%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program_folder);
    User user(c.program_folder);
    ASSERT_EQ(user.start(), c.registers);
    if (!c.registers) {
      EXPECT_FALSE(fs::exists(user.entry()));
      continue;
    }
    EXPECT_NE(read_all(user.entry()).find("Name=Zelk In for laptop\n"), std::string::npos);
    // A private session bus of its own, so GLib never reaches a desktop's; what it says shows only
    // when the launch fails.
    const std::string command = "dbus-run-session -- gio launch " + user.entry().string() + " 2>&1";
    std::string said;
    FILE* output = ::popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, output)) said.append(buffer, n);
    EXPECT_EQ(::pclose(output), 0) << said;
    for (int i = 0; i < 200 && !fs::exists(user.launched); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_all(user.launched), "--hidden\n");
  }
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
  write(user.system_dir / "autostart" / kEntryName, *autostart_entry_text("Zelk In for laptop", user.executable, "x"));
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

TEST(DesktopEntry, ExecPrograms) {
  struct {
    const char* value;
    std::optional<ExecPrograms> programs;
  } cases[] = {
      {R"("/a b/x" --hidden)", ExecPrograms{"/a b/x", "/a b/x"}},
      {R"(env "/a%%b/x" --hidden)", ExecPrograms{"env", "/a%b/x"}},
      {R"("/a%%b/x" --hidden)", ExecPrograms{"/a%%b/x", "/a%b/x"}},
      {R"(/usr/bin/env A=1 B=2 x --hidden)", ExecPrograms{"/usr/bin/env", "x"}},
      {R"(env A=1)", std::nullopt},
      {R"(x %u)", std::nullopt},
      {R"()", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto programs = exec_programs(c.value);
    ASSERT_EQ(programs.has_value(), c.programs.has_value());
    if (!programs) continue;
    EXPECT_EQ(programs->looked_up, c.programs->looked_up);
    EXPECT_EQ(programs->started, c.programs->started);
  }
}

TEST(DesktopEntry, BooleansAsGlibReadsThem) {
  struct {
    const char* lines;
    bool hidden;
    bool gnome_enabled;
  } cases[] = {
      {"", false, true},
      {"Hidden=true\nX-GNOME-Autostart-enabled=false\n", true, false},
      {"Hidden=1\nX-GNOME-Autostart-enabled=0\n", true, false},
      {"Hidden=0\nX-GNOME-Autostart-enabled=1\n", false, true},
      {"Hidden=yes\nX-GNOME-Autostart-enabled=yes\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    DesktopEntry entry = read_desktop_entry(std::string("[Desktop Entry]\nExec=x\n") + c.lines);
    EXPECT_EQ(entry.hidden, c.hidden);
    EXPECT_EQ(entry.gnome_enabled, c.gnome_enabled);
  }
}

TEST(DesktopEntry, OnlyTheMainGroupCounts) {
  DesktopEntry entry = read_desktop_entry(
      "# comment\n[Desktop Entry]\nExec=x\n Hidden = false \n[Desktop Action off]\nHidden=true\n"
      "X-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(entry.hidden);
  EXPECT_TRUE(entry.gnome_enabled);
  EXPECT_EQ(entry.exec, "x");
}

}  // namespace
}  // namespace zelkin::shell
