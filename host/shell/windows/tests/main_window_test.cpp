// The main window on a fake browser: its size for the display's scale, its minimum, what closing
// does, and the window requests of the tray, a second start and the page.
#include "main_window.hpp"
#include "testing/desktop.hpp"
#include "testing/fake_web_engine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace zelkin::shell::windows {
namespace {

using windows_testing::eventually;
using windows_testing::pump;

// The sizes are logical, at 96 DPI: the later tests expect a 520×760 inner size and a 420×560
// minimum inner size, each scaled to the window's DPI.
MainWindowSettings program_settings() { return {L"Zelk In for laptop", 520, 760, 420, 560}; }

// The engine log is shared, because the fake engines inside the window write into the same log the
// test reads.
struct Opened {
  std::unique_ptr<MainWindow> window;
  std::shared_ptr<testing::FakeEngineLog> engine;
};

Opened open_window() {
  Opened opened;
  opened.engine = std::make_shared<testing::FakeEngineLog>();
  std::string error;
  // A failed create returns null and puts its reason in error, which the EXPECT prints.
  opened.window = MainWindow::create(program_settings(), {}, testing::fake_engine_factory(opened.engine), error);
  EXPECT_TRUE(opened.window) << error;
  return opened;
}

// GetClientRect always puts the origin at 0,0, so right and bottom are the inner width and height.
SIZE client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right, client.bottom};
}

// Converts a 96-DPI size to the window's DPI, with rounding from MulDiv. At 144 DPI, 520 becomes
// 780 and 760 becomes 1140.
int scaled(int logical, HWND window) { return MulDiv(logical, static_cast<int>(GetDpiForWindow(window)), 96); }

bool on_top(HWND window) { return (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

TEST(MainWindow, StartsHiddenWithItsTitleIconAndInnerSize) {
  auto opened = open_window();
  ASSERT_TRUE(opened.window);
  HWND window = opened.window->handle();
  // create leaves the window unshown; showing it is a separate request.
  EXPECT_FALSE(IsWindowVisible(window));
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 63);
  EXPECT_STREQ(title, L"Zelk In for laptop");
  EXPECT_NE(GetClassLongPtrW(window, GCLP_HICON), 0);
  EXPECT_NE(GetClassLongPtrW(window, GCLP_HICONSM), 0);
  const SIZE inner = client_size(window);
  // The client area, not the outer frame, must match the settings once scaled.
  EXPECT_EQ(inner.cx, scaled(520, window));
  EXPECT_EQ(inner.cy, scaled(760, window));
  // The browser fills the client area and knows it is not seen.
  ASSERT_FALSE(opened.engine->bounds.empty());
  EXPECT_EQ(opened.engine->bounds.back().right, inner.cx);
  EXPECT_EQ(opened.engine->bounds.back().bottom, inner.cy);
  ASSERT_FALSE(opened.engine->visible.empty());
  EXPECT_FALSE(opened.engine->visible.back());
  EXPECT_FALSE(on_top(window));
}

TEST(MainWindow, CannotBeMadeSmallerThanItsMinimum) {
  auto opened = open_window();
  ASSERT_TRUE(opened.window);
  HWND window = opened.window->handle();
  // Asks for a 100×100 outer size, below the minimum. The window must refuse to shrink that far,
  // leave the client at the scaled minimum, and resize the browser to match.
  SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const SIZE inner = client_size(window);
  EXPECT_EQ(inner.cx, scaled(420, window));
  EXPECT_EQ(inner.cy, scaled(560, window));
  EXPECT_EQ(opened.engine->bounds.back().right, inner.cx);
  EXPECT_EQ(opened.engine->bounds.back().bottom, inner.cy);
}

TEST(MainWindow, TakesTheSystemsRectangleWhenTheScaleChanges) {
  auto opened = open_window();
  ASSERT_TRUE(opened.window);
  HWND window = opened.window->handle();
  RECT suggested{40, 30, 40 + 900, 30 + 1000};
  // 144 DPI is 150 %. The window must take the suggested rectangle exactly rather than work out
  // its own size.
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT now{};
  GetWindowRect(window, &now);
  EXPECT_EQ(now.left, suggested.left);
  EXPECT_EQ(now.top, suggested.top);
  EXPECT_EQ(now.right, suggested.right);
  EXPECT_EQ(now.bottom, suggested.bottom);
  const SIZE inner = client_size(window);
  EXPECT_EQ(opened.engine->bounds.back().right, inner.cx);
  EXPECT_EQ(opened.engine->bounds.back().bottom, inner.cy);
}

// From a starting view, a sequence of requests, and where the window ends up.
TEST(MainWindow, RequestsLeadBetweenTheViews) {
  enum class View { hidden, shown, minimised };
  struct Case {
    const char* name;
    View from;
    bool start_on_top;
    void (*act)(MainWindow&);
    bool visible;
    bool minimised;
    bool above;
  };
  // The last three fields are the expected end state. The browser must be told it is visible only
  // when the window is shown and not minimised.
  const Case cases[] = {
      {"show from hidden", View::hidden, false, [](MainWindow& w) { show_main_window(&w); }, true, false, false},
      {"show from minimised", View::minimised, false, [](MainWindow& w) { show_main_window(&w); }, true, false, false},
      {"close hides", View::shown, false, [](MainWindow& w) { SendMessageW(w.handle(), WM_CLOSE, 0, 0); }, false,
       false, false},
      {"close while on top keeps the flag", View::shown, true,
       [](MainWindow& w) { SendMessageW(w.handle(), WM_CLOSE, 0, 0); }, false, false, true},
      {"show after close while on top", View::hidden, true, [](MainWindow& w) { show_main_window(&w); }, true, false,
       true},
      {"on top from hidden", View::hidden, false, [](MainWindow& w) { on_top(w, true); }, true, false, true},
      {"on top from minimised", View::minimised, false, [](MainWindow& w) { on_top(w, true); }, true, false, true},
      {"off top stays shown", View::shown, true, [](MainWindow& w) { on_top(w, false); }, true, false, false},
      {"off top stays hidden", View::hidden, true, [](MainWindow& w) { on_top(w, false); }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh window, so no state carries over from an earlier case.
    auto opened = open_window();
    ASSERT_TRUE(opened.window);
    MainWindow& window = *opened.window;
    HWND handle = window.handle();
    // The on-top flag is set before any showing, so the cases that start hidden with the flag
    // check that a flag set while hidden is kept.
    if (c.start_on_top) window.set_above(true);
    if (c.from != View::hidden) window.show();
    // Lets the show's messages settle before the window is minimised or the request is made.
    pump(std::chrono::milliseconds(100));
    if (c.from == View::minimised) {
      ShowWindow(handle, SW_MINIMIZE);
      ASSERT_TRUE(eventually([&] { return IsIconic(handle) != FALSE; }));
      // The X window manager's own word on the minimising comes later; a user restores long after.
      pump(std::chrono::milliseconds(500));
    }
    c.act(window);
    EXPECT_TRUE(eventually([&] {
      // All three properties must hold at the same moment for the case to pass.
      return (IsWindowVisible(handle) != FALSE) == c.visible && (IsIconic(handle) != FALSE) == c.minimised &&
             on_top(handle) == c.above;
    })) << "visible " << IsWindowVisible(handle) << ", minimised " << IsIconic(handle) << ", on top " << on_top(handle);
    // The window is never destroyed, and the browser is told whether it is seen.
    EXPECT_TRUE(IsWindow(handle));
    ASSERT_FALSE(opened.engine->visible.empty());
    EXPECT_EQ(opened.engine->visible.back(), c.visible && !c.minimised);
  }
}

TEST(MainWindow, ShowingBringsItToTheFrontWithTheFocus) {
  auto opened = open_window();
  ASSERT_TRUE(opened.window);
  show_main_window(opened.window.get());
  HWND handle = opened.window->handle();
  // The foreground window may change after the show request returns, so this waits for it rather
  // than checking once.
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == handle; }));
}

// Started by the next test in a process of its own (the display's scale is read at process start):
// prints the window's DPI, its inner size and its inner size once made as small as it goes.
int report_window_sizes() {
  // DPI awareness is set before the window is made; without it GetDpiForWindow would report 96
  // whatever the display's scale.
  become_per_monitor_dpi_aware();
  auto engine = std::make_shared<testing::FakeEngineLog>();
  std::string error;
  auto window = MainWindow::create(program_settings(), {}, testing::fake_engine_factory(engine), error);
  if (!window) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const SIZE created = client_size(window->handle());
  // 50×50 is below the minimum at every tested scale, so least comes out as the minimum inner
  // size.
  SetWindowPos(window->handle(), nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const SIZE least = client_size(window->handle());
  // One line of five numbers: DPI, created width and height, least width and height.
  // InnerSizesFollowTheDisplayScale reads them back in this order.
  std::printf("%u %ld %ld %ld %ld\n", GetDpiForWindow(window->handle()), created.cx, created.cy, least.cx, least.cy);
  std::fflush(stdout);
  return 0;
}

// Sets the display scale Wine gives new processes (its LogPixels value), or takes it away.
void set_log_pixels(std::optional<DWORD> value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // When set, the value is a DWORD in dots per inch; removing it lets new processes fall back to
  // the default scale.
  if (value) RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof *value);
  else RegDeleteValueW(key, L"LogPixels");
  RegCloseKey(key);
}

// Starts this test program again with the given arguments and returns everything it wrote to
// standard output. Returns an empty string if the pipe or the process cannot be made.
std::string run_self(const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "";
  // Only the write end is passed to the child; the read end stays with this process.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  // The child's standard error goes to this process's own, so a failed create in the child still
  // shows up.
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const bool started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // The parent's copy of the write end is closed right away. ReadFile then sees end of file once
  // the child exits; without this, the loop would block forever.
  CloseHandle(write_end);
  std::string output;
  if (started) {
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
    // Output is read to the end before waiting, so a child writing more than the pipe holds cannot
    // stall. The wait is capped at 30 seconds.
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return output;
}

TEST(MainWindow, InnerSizesFollowTheDisplayScale) {
  struct Case {
    DWORD log_pixels;
    long inner_width, inner_height, least_width, least_height;
  };
  // 100 % and 150 %.
  const Case cases[] = {{96, 520, 760, 420, 560}, {144, 780, 1140, 630, 840}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_pixels);
    // The value is set before the child starts, because the scale is read at process start.
    set_log_pixels(c.log_pixels);
    std::istringstream report(run_self(L"--window-sizes"));
    unsigned dpi = 0;
    long inner_width = 0, inner_height = 0, least_width = 0, least_height = 0;
    report >> dpi >> inner_width >> inner_height >> least_width >> least_height;
    // The child's DPI must equal LogPixels, which shows the setting took effect.
    EXPECT_EQ(dpi, c.log_pixels);
    EXPECT_EQ(inner_width, c.inner_width);
    EXPECT_EQ(inner_height, c.inner_height);
    EXPECT_EQ(least_width, c.least_width);
    EXPECT_EQ(least_height, c.least_height);
  }
  // Removing the value afterwards returns later processes to the default scale.
  set_log_pixels(std::nullopt);
}

}  // namespace

// main calls this for --window-sizes, since report_window_sizes sits in the anonymous namespace
// and cannot be named from outside this file.
int report_main_window_sizes() { return report_window_sizes(); }

}  // namespace zelkin::shell::windows
