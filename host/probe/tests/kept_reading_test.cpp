// What computer readings keep between calls must never change a reading: after each kind of
// change, the kept window list, process table and browser addresses answer as a reading made
// from nothing does. The window list runs against a private Xvfb where the test plays both the
// programs (real X windows) and the window manager (the root window's EWMH properties).
// gtest before Xlib's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "linux/linux_platform.hpp"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace zelkin::probe::linux_x11 {
namespace {

namespace fs = std::filesystem;

// ---- process table -------------------------------------------------------------------------

std::vector<std::string> sorted(std::optional<std::vector<std::string>> names) {
  EXPECT_TRUE(names.has_value());
  std::vector<std::string> list = names.value_or(std::vector<std::string>{});
  std::sort(list.begin(), list.end());
  return list;
}

// A stand-in for /proc: one folder per process with the files the table reads.
class FakeProc {
 public:
  FakeProc() : root_(fs::temp_directory_path() / ("zelkin-proc-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

  // A process of this user (its exe link is readable) or of another user (only comm), or a
  // kernel thread (no exe, the PF_KTHREAD flag).
  enum class Kind { own, other, kernel };
  void start(long pid, const std::string& name, Kind kind = Kind::own, unsigned long long start_time = 100) {
    // Made aside and moved in place: a new process never shares the old one's folder.
    const fs::path made = root_ / ("new-" + std::to_string(pid));
    fs::create_directories(made);
    const unsigned long flags = kind == Kind::kernel ? 0x00200040ul : 0x00400100ul;
    std::ofstream(made / "stat") << pid << " (" << name << ") S 1 1 1 0 -1 " << flags
                                 << " 0 0 0 0 0 0 0 0 20 0 1 0 " << start_time << " 0 0\n";
    std::ofstream(made / "comm") << name.substr(0, 15) << "\n";
    if (kind == Kind::own) fs::create_symlink("/usr/bin/" + name, made / "exe");
    const fs::path place = root_ / std::to_string(pid);
    fs::remove_all(place);
    fs::rename(made, place);
  }
  void end(long pid) { fs::remove_all(root_ / std::to_string(pid)); }
  // The process replaced its program (exec): same folder, same start time, another executable.
  void exec(long pid, const std::string& name) {
    const fs::path exe = root_ / std::to_string(pid) / "exe";
    fs::remove(exe);
    fs::create_symlink("/usr/bin/" + name, exe);
  }

 private:
  fs::path root_;
};

std::vector<std::string> fresh_names(const FakeProc& proc) {
  ProcessTable fresh(proc.root());
  return sorted(fresh.executable_names());
}

TEST(ProcessTable, ReadsOwnOtherAndKernelProcessesAsAWholeListingDoes) {
  FakeProc proc;
  proc.start(1, "systemd", FakeProc::Kind::other);
  proc.start(2, "kthreadd", FakeProc::Kind::kernel);
  proc.start(300, "firefox-esr");
  proc.start(301, "a name with spaces) (and parens", FakeProc::Kind::other);
  ProcessTable table(proc.root());
  EXPECT_EQ(sorted(table.executable_names()),
            (std::vector<std::string>{"a name with spa", "firefox-esr", "systemd"}));
  EXPECT_EQ(table.executable_of(300), std::optional<std::string>("firefox-esr"));
  EXPECT_EQ(table.executable_of(2), std::nullopt);
  EXPECT_EQ(table.executable_of(999), std::nullopt);  // not running
}

TEST(ProcessTable, AKeptListingEqualsAFreshOneAfterEachChange) {
  FakeProc proc;
  proc.start(10, "bash");
  proc.start(11, "code");
  proc.start(12, "Xorg", FakeProc::Kind::other);
  ProcessTable table(proc.root());
  ASSERT_EQ(sorted(table.executable_names()), fresh_names(proc));

  struct Change {
    const char* what;
    void (*apply)(FakeProc&);
  };
  const Change changes[] = {
      {"a process started", [](FakeProc& p) { p.start(20, "steam"); }},
      {"the new process replaced its program", [](FakeProc& p) { p.exec(20, "steamwebhelper"); }},
      {"another user's process started", [](FakeProc& p) { p.start(21, "discord", FakeProc::Kind::other); }},
      {"a process ended", [](FakeProc& p) { p.end(11); }},
      {"a pid reused by another program, started later", [](FakeProc& p) { p.start(10, "chromium", FakeProc::Kind::own, 5000); }},
      {"a pid reused by another user's program", [](FakeProc& p) { p.start(20, "spotify", FakeProc::Kind::other, 6000); }},
      {"everything ended", [](FakeProc& p) { p.end(10); p.end(12); p.end(20); p.end(21); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(proc);
    EXPECT_EQ(sorted(table.executable_names()), fresh_names(proc));
  }
}

TEST(ProcessTable, AnOldProgramThatReplacedItselfIsSeenWithinTheRecheckRounds) {
  FakeProc proc;
  for (long pid = 100; pid < 140; ++pid) proc.start(pid, "sh");
  ProcessTable table(proc.root());
  for (std::size_t round = 0; round < ProcessTable::young_rounds; ++round) (void)table.executable_names();
  proc.exec(117, "chromium");
  bool seen = false;
  for (std::size_t round = 0; round < ProcessTable::recheck_rounds && !seen; ++round) {
    const auto names = sorted(table.executable_names());
    seen = std::count(names.begin(), names.end(), "chromium") == 1;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(sorted(table.executable_names()), fresh_names(proc));
}

TEST(ProcessTable, OnRealProcessesAStartedAndEndedProgramComesAndGoes) {
  // A program with a name no other process has: a copy of sleep.
  const fs::path folder = fs::temp_directory_path() / ("zelkin-exec-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path program = folder / "zelkin-probe-test-sleeper";
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  const auto count = [&](ProcessTable& table) {
    const auto names = sorted(table.executable_names());
    return std::count(names.begin(), names.end(), program.filename().string());
  };
  ProcessTable table;
  EXPECT_EQ(count(table), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the child has replaced the test's image with the program.
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    started = process_executable(child) == std::optional<std::string>(program.filename().string());
    if (!started) usleep(10000);
  }
  ASSERT_TRUE(started);
  EXPECT_EQ(count(table), 1);
  EXPECT_EQ(table.executable_of(child), std::optional<std::string>(program.filename().string()));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(count(table), 0);
  fs::remove_all(folder);
}

// ---- browser addresses ---------------------------------------------------------------------

TEST(AddressMemory, AnAnswerServesTheSameWindowAndTitleForAtMostItsAge) {
  using Clock = AddressMemory::Clock;
  const Clock::time_point t0{};
  WindowDescription window{7, "Inbox - Chromium", "chromium", 400};
  AddressMemory memory;
  EXPECT_FALSE(memory.recall(window, t0));
  memory.keep(window, std::optional<std::string>("mail.example.com"), t0);

  struct Case {
    const char* what;
    WindowDescription asked;
    Clock::duration later;
    bool reused;
  };
  const Case cases[] = {
      {"same window at once", window, {}, true},
      {"same window just before the age", window, AddressMemory::max_age - std::chrono::milliseconds(1), true},
      {"same window at the age", window, AddressMemory::max_age, false},
      {"retitled", {7, "News - Chromium", "chromium", 400}, {}, false},
      {"another process", {7, "Inbox - Chromium", "chromium", 401}, {}, false},
      {"another window", {8, "Inbox - Chromium", "chromium", 400}, {}, false},
      {"asked as another program", {7, "Inbox - Chromium", "chrome", 400}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto recalled = memory.recall(c.asked, t0 + c.later);
    EXPECT_EQ(recalled.has_value(), c.reused);
    if (recalled) EXPECT_EQ(*recalled, std::optional<std::string>("mail.example.com"));
  }
  // A failed read is kept too: the browser is asked again once the answer is old.
  const WindowDescription hung{9, "Hung - Chromium", "chromium", 500};
  memory.keep(hung, std::nullopt, t0);
  EXPECT_EQ(memory.recall(hung, t0), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_FALSE(memory.bar_of(hung));
}

TEST(AddressMemory, TheBarFoundLastIsKeptForTheSameWindowAndTitleWhateverItsAge) {
  using Clock = AddressMemory::Clock;
  const Clock::time_point t0{};
  const WindowDescription window{7, "Inbox - Chromium", "chromium", 400};
  const AddressMemory::Bar bar{":1.42", "/org/a11y/atspi/accessible/17"};
  AddressMemory memory;
  memory.keep(window, std::optional<std::string>("mail.example.com"), t0, bar);
  EXPECT_EQ(memory.bar_of(window), std::optional<AddressMemory::Bar>(bar));
  EXPECT_FALSE(memory.bar_of({7, "News - Chromium", "chromium", 400}));
  EXPECT_FALSE(memory.bar_of({7, "Inbox - Chromium", "chromium", 401}));
  // Windows not asked about for a minute are forgotten.
  memory.keep({8, "Other - Chromium", "chromium", 400}, std::nullopt, t0 + std::chrono::seconds(59));
  EXPECT_EQ(memory.bar_of(window), std::optional<AddressMemory::Bar>(bar));
  memory.keep({8, "Other - Chromium", "chromium", 400}, std::nullopt, t0 + std::chrono::seconds(60));
  EXPECT_FALSE(memory.bar_of(window));
}

TEST(AddressMemory, ProgramsThatAreNotBrowsersAreNeverRemembered) {
  AddressMemory memory;
  BrowserAddressReader reader(&memory);
  const WindowDescription editor{3, "notes.txt", "gedit", 77};
  EXPECT_EQ(reader.read(editor), std::optional<std::string>(""));
  EXPECT_FALSE(memory.recall(editor, AddressMemory::Clock::now()));
}

// ---- window list ---------------------------------------------------------------------------

// A private X server for the test suite.
class WindowList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = fork();
    if (server_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
      server_ = 0;
    }
  }

  void SetUp() override {
    app_ = x11::Connection::open();
    if (!app_) GTEST_SKIP() << "no Xvfb";
    kept_connection_ = x11::Connection::open();
    fresh_connection_ = x11::Connection::open();
    ASSERT_TRUE(kept_connection_ && fresh_connection_);
  }

  // The program side: a top-level window with a title, of this process, on desktop 0.
  Window open_window(const std::string& title) {
    ::Display* display = app_->display();
    const Window window = XCreateSimpleWindow(display, app_->root(), 0, 0, 100, 100, 0, 0, 0);
    set_net_name(window, title);
    set_cardinal(window, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()));
    set_cardinal(window, "_NET_WM_DESKTOP", XA_CARDINAL, 0);
    return window;
  }
  void set_net_name(Window window, const std::string& title) {
    XChangeProperty(app_->display(), window, app_->atom("_NET_WM_NAME"), app_->atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  }
  void set_legacy_name(Window window, const std::string& latin1) {
    XChangeProperty(app_->display(), window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
  }
  void remove(Window window, const char* property) { XDeleteProperty(app_->display(), window, app_->atom(property)); }
  void set_cardinal(Window window, const char* property, Atom type, unsigned long value) {
    set_list(window, property, type, {value});
  }
  void set_list(Window window, const char* property, Atom type, const std::vector<unsigned long>& values) {
    std::vector<long> items(values.begin(), values.end());
    XChangeProperty(app_->display(), window, app_->atom(property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  }

  // The window manager side: the client list bottom to top, the active window, the desktop.
  void list(const std::vector<Window>& bottom_to_top) {
    const std::vector<unsigned long> ids(bottom_to_top.begin(), bottom_to_top.end());
    set_list(app_->root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, ids);
    set_list(app_->root(), "_NET_CLIENT_LIST", XA_WINDOW, ids);
  }
  void activate(Window window) { set_cardinal(app_->root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, window); }
  void show_desktop(unsigned long desktop) { set_cardinal(app_->root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, desktop); }

  using Listed = std::vector<std::tuple<std::uint32_t, std::string, std::string, std::int64_t>>;
  static std::optional<Listed> listed(EwmhWindowEnumerator& windows) {
    const auto open = windows.open_windows();
    if (!open) return std::nullopt;
    Listed result;
    for (const auto& w : *open) result.emplace_back(w.id, w.title, w.executable, w.pid);
    return result;
  }

  // The kept reading and a reading from nothing, as the next reading after the change sees them.
  void expect_same_reading(const char* after) {
    SCOPED_TRACE(after);
    XSync(app_->display(), False);
    EwmhWindowEnumerator kept(kept_connection_.get(), &memory_);
    EwmhWindowEnumerator fresh(fresh_connection_.get());
    const auto kept_front = kept.foreground_window();
    const auto kept_list = listed(kept);
    EXPECT_EQ(kept_front, fresh.foreground_window());
    EXPECT_EQ(kept_list, listed(fresh));
  }

  static inline pid_t server_ = 0;
  std::unique_ptr<x11::Connection> app_, kept_connection_, fresh_connection_;
  ReadingMemory memory_;
};

TEST_F(WindowList, AKeptWindowListEqualsAFreshOneAfterEachChange) {
  show_desktop(0);
  const Window editor = open_window("notes.txt - Editor");
  const Window browser = open_window("Inbox - Chromium");
  list({editor, browser});
  activate(browser);
  XSync(app_->display(), False);
  memory_.watch = std::make_unique<WindowWatch>(*kept_connection_);
  expect_same_reading("the first reading");
  {
    EwmhWindowEnumerator kept(kept_connection_.get(), &memory_);
    ASSERT_EQ(listed(kept)->size(), 2u);
  }

  const Window terminal = open_window("bash");
  list({editor, browser, terminal});
  activate(terminal);
  expect_same_reading("a window opened");

  set_net_name(browser, "News - Chromium");
  expect_same_reading("retitled (_NET_WM_NAME)");

  const Window legacy = XCreateSimpleWindow(app_->display(), app_->root(), 0, 0, 10, 10, 0, 0, 0);
  set_legacy_name(legacy, "xterm caf\xe9");
  list({editor, browser, terminal, legacy});
  expect_same_reading("a window with only WM_NAME opened");
  set_legacy_name(legacy, "xterm: vim");
  expect_same_reading("retitled (WM_NAME)");
  set_net_name(legacy, "now with a UTF-8 name");
  expect_same_reading("given a _NET_WM_NAME");
  remove(legacy, "_NET_WM_NAME");
  expect_same_reading("its _NET_WM_NAME removed");

  list({browser, terminal, legacy, editor});
  activate(editor);
  expect_same_reading("moved to the front");

  set_cardinal(terminal, "_NET_WM_DESKTOP", XA_CARDINAL, 1);
  expect_same_reading("moved to another desktop");
  show_desktop(1);
  expect_same_reading("the other desktop shown");
  set_cardinal(editor, "_NET_WM_DESKTOP", XA_CARDINAL, 0xFFFFFFFFul);
  expect_same_reading("put on every desktop");
  show_desktop(0);
  expect_same_reading("back on the first desktop");

  set_list(browser, "_NET_WM_WINDOW_TYPE", XA_ATOM, {app_->atom("_NET_WM_WINDOW_TYPE_DOCK")});
  expect_same_reading("turned into a dock");
  remove(browser, "_NET_WM_WINDOW_TYPE");
  expect_same_reading("a normal window again");
  set_cardinal(browser, "_NET_WM_PID", XA_CARDINAL, 1);
  expect_same_reading("owned by another process");

  XDestroyWindow(app_->display(), legacy);
  expect_same_reading("a window closed, still listed");
  list({browser, terminal, editor});
  expect_same_reading("a window closed");

  activate(0);
  expect_same_reading("no window active");
  remove(app_->root(), "_NET_CLIENT_LIST_STACKING");
  expect_same_reading("only _NET_CLIENT_LIST");
  remove(app_->root(), "_NET_CLIENT_LIST");
  expect_same_reading("no window manager");
  list({editor});
  expect_same_reading("a window manager again");
}

TEST_F(WindowList, AWindowListedBeforeItExistsIsReadOnceItDoes) {
  // The id of a window that is not there yet (or any more): read again at each reading.
  const Window later = open_window("later");
  XDestroyWindow(app_->display(), later);
  list({later});
  XSync(app_->display(), False);
  memory_.watch = std::make_unique<WindowWatch>(*kept_connection_);
  expect_same_reading("a listed window that is gone");
  const Window real = open_window("real");
  list({real, later});
  expect_same_reading("a real window beside it");
}

TEST_F(WindowList, TheKeptStateIsLeftAloneByOtherWindows) {
  // Changes to windows nobody lists (tooltips, the program's own hidden windows) need no reading.
  const Window listed_window = open_window("listed");
  list({listed_window});
  XSync(app_->display(), False);
  memory_.watch = std::make_unique<WindowWatch>(*kept_connection_);
  expect_same_reading("the first reading");
  const Window hidden = open_window("hidden");
  set_net_name(hidden, "hidden, retitled");
  expect_same_reading("an unlisted window retitled");
  list({hidden, listed_window});
  expect_same_reading("the hidden window listed");
}

}  // namespace
}  // namespace zelkin::probe::linux_x11
