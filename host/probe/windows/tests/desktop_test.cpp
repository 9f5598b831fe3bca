// The Windows glue against a real desktop (Wine on an X server with a window manager in the tests):
// windows this test makes, its own process, input from xdotool and captured pixels.
#include "../../app_name.hpp"
#include "../../picture.hpp"
#include "../../probe.hpp"
#include "../../reading.hpp"
#include "../desktop_duplication.hpp"
#include "../windows_platform.hpp"
#include "../testing/desktop.hpp"
#include "../wide_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

namespace zelkin::probe::windows {
namespace {

using windows_testing::eventually;
using windows_testing::pump;
using windows_testing::xdotool;

constexpr COLORREF painted = RGB(12, 200, 77);

LRESULT CALLBACK painting_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT || message == WM_PRINTCLIENT) {
    PAINTSTRUCT paint{};
    HDC dc = message == WM_PAINT ? BeginPaint(window, &paint) : reinterpret_cast<HDC>(wparam);
    RECT client{};
    GetClientRect(window, &client);
    HBRUSH brush = CreateSolidBrush(painted);
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    if (message == WM_PAINT) EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A top-level window of this test, painted in one colour.
class TestWindow {
 public:
  TestWindow(const std::wstring& title, DWORD style = WS_OVERLAPPEDWINDOW, RECT area = {100, 100, 500, 400},
             DWORD extended_style = 0) {
    static const ATOM window_class = [] {
      WNDCLASSW definition{};
      definition.lpfnWndProc = painting_procedure;
      definition.hInstance = GetModuleHandleW(nullptr);
      definition.lpszClassName = L"ZelkInProbeTestWindow";
      return RegisterClassW(&definition);
    }();
    (void)window_class;
    handle = CreateWindowExW(extended_style, L"ZelkInProbeTestWindow", title.c_str(), style, area.left, area.top,
                             area.right - area.left, area.bottom - area.top, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  }
  ~TestWindow() { DestroyWindow(handle); }
  void show(int how = SW_SHOW) {
    ShowWindow(handle, how);
    UpdateWindow(handle);
  }
  HWND handle = nullptr;
};

std::vector<std::string> listed_titles() {
  Win32WindowEnumerator enumerator(nullptr);
  std::vector<std::string> titles;
  for (const auto& window : enumerator.open_windows().value_or(std::vector<WindowDescription>{}))
    titles.push_back(window.title);
  return titles;
}

std::ptrdiff_t position_of(const std::vector<std::string>& titles, const std::string& title) {
  const auto found = std::find(titles.begin(), titles.end(), title);
  return found == titles.end() ? -1 : found - titles.begin();
}

TEST(Windows, ListsVisibleWindowsFrontMostFirstWithExactTitles) {
  const std::wstring back_title = L"Zelk back – Ünïcödé 漢字 ✓";
  const std::wstring front_title = L"Zelk front \U0001F600";
  TestWindow back(back_title);
  TestWindow hidden(L"Zelk hidden");
  TestWindow minimised(L"Zelk minimised");
  TestWindow front(front_title);
  // A floating palette or player of some program is a window the user may work in too.
  TestWindow tool(L"Zelk tool window", WS_OVERLAPPEDWINDOW, {150, 150, 400, 300}, WS_EX_TOOLWINDOW);
  back.show();
  minimised.show(SW_SHOWMINNOACTIVE);
  tool.show(SW_SHOWNOACTIVATE);
  front.show();
  SetForegroundWindow(front.handle);
  pump(std::chrono::milliseconds(500));

  const auto titles = listed_titles();
  const auto back_at = position_of(titles, win32::to_utf8(back_title));
  const auto front_at = position_of(titles, win32::to_utf8(front_title));
  ASSERT_GE(back_at, 0);
  ASSERT_GE(front_at, 0);
  EXPECT_LT(front_at, back_at);
  EXPECT_EQ(position_of(titles, "Zelk hidden"), -1);
  EXPECT_GE(position_of(titles, "Zelk minimised"), 0);
  EXPECT_GE(position_of(titles, "Zelk tool window"), 0);

  Win32WindowEnumerator enumerator(nullptr);
  const auto windows = enumerator.open_windows();
  ASSERT_TRUE(windows);
  const auto& entry = (*windows)[static_cast<std::size_t>(front_at)];
  EXPECT_EQ(entry.id, window_id(front.handle));
  EXPECT_EQ(entry.executable, "zelkin_probe_windows_tests.exe");
  EXPECT_EQ(entry.pid, static_cast<std::int64_t>(GetCurrentProcessId()));
}

TEST(Windows, OnlyTheSystemShellsOwnWindowsAreLeftOut) {
  const struct {
    const wchar_t* class_name;
    bool left_out;
  } cases[] = {
      {L"Progman", true},                      // the desktop
      {L"WorkerW", true},                      // the desktop's wallpaper layer
      {L"Shell_TrayWnd", true},                // the taskbar
      {L"Shell_SecondaryTrayWnd", true},       // the taskbar on a further monitor
      {L"Chrome_WidgetWin_1", false},
      {L"ApplicationFrameWindow", false},      // a Store app's frame
      {L"ConsoleWindowClass", false},
      {L"progman", false},                     // class names are compared exactly
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(system_shell_window(c.class_name), c.left_out) << win32::to_utf8(c.class_name);
}

TEST(Windows, StoreAppFrameIsNamedByItsContentsProcess) {
  const struct {
    const char* executable;
    std::vector<DWORD> children;
    DWORD named_by;
  } cases[] = {
      {"ApplicationFrameHost.exe", {40, 77, 78}, 77},  // the frame's own title bar child, then the app's window
      {"applicationframehost", {77}, 77},
      {"ApplicationFrameHost.exe", {40}, 40},           // the app is suspended: its window left the frame
      {"ApplicationFrameHost.exe", {}, 40},
      {"ApplicationFrameHost.exe", {0, 77}, 77},        // a child whose process cannot be told is skipped
      {"notepad.exe", {77}, 40},                        // only frames of the system's frame host
      {"applicationframehost-helper.exe", {77}, 40},
  };
  for (const auto& c : cases) EXPECT_EQ(naming_process(40, c.executable, c.children), c.named_by) << c.executable;
}

// A program this one may not open (an elevated or protected one; here one started with an empty
// access list) is still named, by the system's process list.
TEST(Windows, WindowOfAProcessThatCannotBeOpenedIsNamed) {
  SECURITY_DESCRIPTOR nobody{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&nobody, SECURITY_DESCRIPTOR_REVISION));
  ACL empty{};
  ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&nobody, TRUE, &empty, FALSE));
  SECURITY_ATTRIBUTES closed{sizeof closed, &nobody, FALSE};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  wchar_t line[] = L"notepad.exe";
  ASSERT_TRUE(CreateProcessW(nullptr, line, &closed, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  EXPECT_EQ(process_image_name(process.dwProcessId), std::nullopt);
  Win32WindowEnumerator enumerator(nullptr);
  std::optional<WindowDescription> found;
  eventually([&] {
    for (const auto& window : enumerator.open_windows().value_or(std::vector<WindowDescription>{}))
      if (window.pid == static_cast<std::int64_t>(process.dwProcessId)) found = window;
    return found.has_value();
  });
  TerminateProcess(process.hProcess, 0);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executable, "notepad.exe");
}

TEST(Windows, UnpairedSurrogateInTitleBecomesReplacementCharacter) {
  TestWindow window(std::wstring(L"Zelk broken ") + wchar_t{0xD800} + L"!");
  window.show();
  pump(std::chrono::milliseconds(200));
  EXPECT_EQ(window_title(window.handle), "Zelk broken \xEF\xBF\xBD!");
}

TEST(Windows, FrontWindowFollowsTheWindowManager) {
  TestWindow first(L"Zelk first front");
  TestWindow second(L"Zelk second front");
  first.show();
  second.show();
  pump(std::chrono::milliseconds(500));
  Win32WindowEnumerator enumerator(nullptr);
  for (const auto& [window, title] : {std::pair{&first, L"Zelk first front"}, std::pair{&second, L"Zelk second front"}}) {
    ASSERT_TRUE(xdotool(std::wstring(L"search --sync --onlyvisible --limit 1 --name \"^") + title + L"$\" windowactivate"));
    EXPECT_TRUE(eventually([&] { return enumerator.foreground_window() == window_id(window->handle); }))
        << win32::to_utf8(title);
  }
}

TEST(Processes, OwnProcessIsListedAndNamed) {
  EXPECT_EQ(listed_process_names()[GetCurrentProcessId()], "zelkin_probe_windows_tests.exe");
  ToolhelpProcessLister processes;
  const auto names = processes.executable_names();
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "zelkin_probe_windows_tests.exe"), names->end());
  const auto apps = list_apps(processes);
  EXPECT_TRUE(std::binary_search(apps.begin(), apps.end(), "zelkin_probe_windows_tests"));
  EXPECT_EQ(own_app_name(processes), "zelkin_probe_windows_tests");
  EXPECT_EQ(process_image_name(GetCurrentProcessId()), "zelkin_probe_windows_tests.exe");
}

TEST(InputListener, TypingDropsKeyWhileMouseKeepsGrowing) {
  ASSERT_TRUE(start_raw_input_thread());
  input_cells().listener_running.store(true);
  TestWindow window(L"Zelk typing target");
  window.show();
  pump(std::chrono::milliseconds(300));
  ASSERT_TRUE(xdotool(L"mousemove 310 310"));
  ASSERT_TRUE(eventually([] {
    POINT cursor{};
    return GetCursorPos(&cursor) && cursor.x == 310 && cursor.y == 310;
  }));
  ASSERT_TRUE(xdotool(L"search --sync --onlyvisible --limit 1 --name \"^Zelk typing target$\" windowactivate"));
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == window.handle; }));
  pump(std::chrono::milliseconds(1500));
  TickInputClock clock;
  const auto before = idle_times(input_cells(), clock.now_ms(), clock.system_input());
  ASSERT_TRUE(before.mouse);
  ASSERT_TRUE(xdotool(L"type --delay 20 zelk"));
  ASSERT_TRUE(eventually([&] {
    const auto now = idle_times(input_cells(), clock.now_ms(), clock.system_input());
    return now.key && *now.key < 0.5;
  }));
  const auto after = idle_times(input_cells(), clock.now_ms(), clock.system_input());
  ASSERT_TRUE(after.mouse);
  ASSERT_TRUE(after.any);
  EXPECT_GT(*after.mouse, *before.mouse);
  EXPECT_LT(*after.any, 1.0);
  EXPECT_TRUE(after.separate);
}

std::array<std::uint8_t, 4> pixel(const Picture& picture, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * picture.width + x) * 4;
  return {picture.rgba[at], picture.rgba[at + 1], picture.rgba[at + 2], picture.rgba[at + 3]};
}

TEST(Capture, MonitorPictureHoldsThePaintedColour) {
  TestWindow window(L"Zelk painted", WS_POPUP | WS_VISIBLE, {200, 150, 600, 450});
  window.show();
  SetWindowPos(window.handle, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  pump(std::chrono::milliseconds(700));

  GdiScreenCapturer capturer;
  const auto monitors = capturer.monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  const auto image = capturer.capture_monitor(monitors->front());
  ASSERT_TRUE(image);
  const Picture picture = to_rgba(image->pixels, image->pixels.height);
  ASSERT_GE(picture.width, 600u);
  ASSERT_GE(picture.height, 450u);
  const std::array<std::uint8_t, 4> expected{12, 200, 77, 255};
  EXPECT_EQ(pixel(picture, 400, 300), expected);
  EXPECT_EQ(pixel(picture, 201, 151), expected);

  // The command's pictures: each monitor at most 640 wide.
  const auto screens = capture_screens(capturer);
  ASSERT_EQ(screens.size(), monitors->size());
  EXPECT_EQ(Size({screens[0].width, screens[0].height}), screen_target_size({picture.width, picture.height}));
}

BOOL CALLBACK first_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  *reinterpret_cast<HMONITOR*>(context) = monitor;
  return FALSE;
}

// Wine has no desktop duplication: the capturer then takes the GDI path tested above. Where the
// system has it, the picture covers the whole monitor, and a second look without drawing finds
// nothing new.
TEST(Capture, DesktopDuplicationGivesTheWholeMonitorOrNothing) {
  HMONITOR monitor = nullptr;
  EnumDisplayMonitors(nullptr, nullptr, first_monitor, reinterpret_cast<LPARAM>(&monitor));
  ASSERT_NE(monitor, nullptr);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  DesktopDuplications duplications;
  if (const auto image = duplications.picture(monitor)) {
    EXPECT_EQ(image->pixels.width, static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left));
    EXPECT_EQ(image->pixels.height, static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top));
    const auto looked = duplications.look({monitor});
    ASSERT_TRUE(looked);
    ASSERT_EQ(looked->size(), 1u);
  } else {
    EXPECT_EQ(duplications.look({monitor}), std::nullopt);
    std::printf("desktop duplication is not available here; monitors are captured with BitBlt\n");
  }
}

// A refused duplication is asked for again: soon at first, then less and less often, and at once
// after it worked again.
TEST(Capture, RefusedDuplicationIsRetriedLater) {
  using std::chrono::milliseconds;
  const auto start = RetrySchedule::Clock::time_point() + std::chrono::hours(1);
  RetrySchedule retry;
  EXPECT_TRUE(retry.may_try(start));
  const struct {
    milliseconds failed_at;
    milliseconds not_before;  // not tried again before this, tried from here
  } steps[] = {
      {milliseconds(0), milliseconds(1000)},
      {milliseconds(1000), milliseconds(3000)},
      {milliseconds(3000), milliseconds(7000)},
      {milliseconds(7000), milliseconds(15000)},
      {milliseconds(15000), milliseconds(31000)},
      {milliseconds(31000), milliseconds(63000)},
      {milliseconds(63000), milliseconds(123000)},  // at most a minute apart
      {milliseconds(123000), milliseconds(183000)},
  };
  for (const auto& step : steps) {
    retry.failed(start + step.failed_at);
    EXPECT_FALSE(retry.may_try(start + step.not_before - milliseconds(1))) << step.failed_at.count();
    EXPECT_TRUE(retry.may_try(start + step.not_before)) << step.failed_at.count();
  }
  retry.succeeded();
  EXPECT_TRUE(retry.may_try(start + milliseconds(183000)));
  retry.failed(start + milliseconds(200000));
  EXPECT_TRUE(retry.may_try(start + milliseconds(201000)));
}

// Where no monitor can be told unchanged (no duplication, as under Wine), every reply holds real
// pictures of every monitor, also when the caller names the reply it holds.
TEST(Capture, ScreensRepliesAreWholeWhereChangesCannotBeTold) {
  const auto read = [](const std::vector<std::uint8_t>& reply) {
    std::uint32_t generation = 0;
    std::memcpy(&generation, reply.data(), 4);
    const std::vector<std::uint8_t> pack(reply.begin() + 4, reply.end());
    return std::pair{generation, read_image_pack(pack).value_or(std::vector<Picture>{})};
  };
  GdiScreenCapturer capturer;
  const auto monitors = capturer.monitors();
  ASSERT_TRUE(monitors);
  const auto [first, first_pictures] = read(screens_reply(0));
  const auto [second, second_pictures] = read(screens_reply(first));
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(first_pictures.size(), monitors->size());
  EXPECT_EQ(second_pictures.size(), monitors->size());
}

TEST(Capture, WindowTopOfOwnWindow) {
  const std::wstring title = L"Zelk top strip ✓";
  TestWindow window(title, WS_OVERLAPPEDWINDOW, {50, 50, 650, 550});
  window.show();
  pump(std::chrono::milliseconds(500));
  RECT area{};
  GetWindowRect(window.handle, &area);

  GdiScreenCapturer own_windows_too(0);
  const auto strips = capture_window_top(own_windows_too, win32::to_utf8(title));
  ASSERT_EQ(strips.size(), 1u);
  const auto width = static_cast<std::uint32_t>(area.right - area.left);
  const auto height = static_cast<std::uint32_t>(area.bottom - area.top);
  EXPECT_EQ(strips[0].width, width);
  EXPECT_EQ(strips[0].height, strip_height(height));
  // Below the title bar the strip shows the client area the window painted.
  POINT client_origin{0, 0};
  ClientToScreen(window.handle, &client_origin);
  const auto x = static_cast<std::uint32_t>(client_origin.x - area.left + 20);
  const auto y = std::min(static_cast<std::uint32_t>(client_origin.y - area.top + 5), strips[0].height - 1);
  const std::array<std::uint8_t, 4> expected{12, 200, 77, 255};
  EXPECT_EQ(pixel(strips[0], x, y), expected);

  // The program's own windows are never pictured by default.
  GdiScreenCapturer others_only;
  EXPECT_TRUE(capture_window_top(others_only, win32::to_utf8(title)).empty());
  // A minimised window is skipped.
  ShowWindow(window.handle, SW_MINIMIZE);
  pump(std::chrono::milliseconds(300));
  EXPECT_TRUE(capture_window_top(own_windows_too, win32::to_utf8(title)).empty());
}

// A window whose program does not take its messages, or hangs while it draws itself, is not
// pictured, and the capture comes back while the program still hangs.
TEST(Capture, HungWindowIsNotWaitedFor) {
  for (const bool hang_in_drawing : {false, true}) {
    const std::wstring title = hang_in_drawing ? L"Zelk hangs in drawing" : L"Zelk hung";
    windows_testing::HungWindow hung(title, hang_in_drawing);
    if (!hang_in_drawing) {
      ASSERT_TRUE(hung.seen_hung());
    }
    GdiScreenCapturer own_windows_too(0);
    EXPECT_TRUE(capture_window_top(own_windows_too, win32::to_utf8(title)).empty()) << win32::to_utf8(title);
    EXPECT_TRUE(hung.hanging) << win32::to_utf8(title);
    // Once the program answers again, its window is pictured.
    hung.release();
    if (hang_in_drawing) {
      ASSERT_TRUE(eventually([&] { return !hung.hanging; }));
      EXPECT_TRUE(eventually([&] { return !capture_window_top(own_windows_too, win32::to_utf8(title)).empty(); }));
    }
  }
}

}  // namespace
}  // namespace zelkin::probe::windows
