// The tray icon: added, its clicks and menu choices reach the actions, removed.
#include "tray_menu.hpp"
#include "../../tray.hpp"
#include "testing/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelkin::shell {
namespace {

using windows_testing::eventually;
using windows_testing::pump;
using windows_testing::xdotool;


HWND tray_window() { return FindWindowW(L"ZelkInTray", L"Zelk In for laptop"); }

constexpr UINT icon_message = WM_APP + 1;

TEST(Tray, ClicksAndMenuChoicesReachTheActions) {
  int shown = 0;
  int quits = 0;
  ASSERT_EQ(start_tray({[&] { ++shown; }, [&] { ++quits; }}), std::nullopt);
  EXPECT_NE(start_tray({}), std::nullopt);  // one icon only
  HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));

  // What the notification area sends for the mouse over the icon: only the left release acts.
  for (UINT mouse : {WM_LBUTTONDOWN, WM_MBUTTONUP, WM_LBUTTONDBLCLK, WM_MOUSEMOVE}) {
    SendMessageW(window, icon_message, 1, mouse);
  }
  EXPECT_EQ(shown, 0);
  SendMessageW(window, icon_message, 1, WM_LBUTTONUP);
  EXPECT_EQ(shown, 1);

  // The menu's choices.
  SendMessageW(window, WM_COMMAND, windows::tray_open_item, 0);
  EXPECT_EQ(shown, 2);
  SendMessageW(window, WM_COMMAND, 99, 0);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(quits, 0);
  SendMessageW(window, WM_COMMAND, windows::tray_quit_item, 0);
  EXPECT_EQ(quits, 1);
  // Quit took the icon away first.
  EXPECT_EQ(tray_window(), nullptr);
  stop_tray();  // safe without an icon
}

TEST(Tray, RightClickOpensTheMenuThatTheKeyboardChoosesFrom) {
  int shown = 0;
  ASSERT_EQ(start_tray({[&] { ++shown; }, [] {}}), std::nullopt);
  HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  // The menu runs its own loop; the first item is chosen with the keyboard once it is open.
  std::thread chooser([] {
    for (int i = 0; i < 200; ++i) {
      if (HWND menu = FindWindowW(L"#32768", nullptr); menu && IsWindowVisible(menu)) {
        PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  PostMessageW(window, icon_message, 1, WM_RBUTTONUP);
  pump(std::chrono::milliseconds(3000));
  chooser.join();
  EXPECT_EQ(shown, 1);
  stop_tray();
  EXPECT_EQ(tray_window(), nullptr);
}

// A real click on the icon in Wine's own tray window (Wine shows one when the desktop has no
// tray): the left button shows the window, the right one opens the menu.
TEST(Tray, ClickOnTheIconInTheDesktopsTray) {
  int shown = 0;
  ASSERT_EQ(start_tray({[&] { ++shown; }, [] {}}), std::nullopt);
  const std::wstring on_icon = L"search --sync --onlyvisible --limit 1 --name \"^Wine System Tray$\" mousemove --window %1 8 8 ";
  ASSERT_TRUE(xdotool(on_icon + L"click 1"));
  EXPECT_TRUE(eventually([&] { return shown == 1; }));
  // The menu runs its own loop inside the click's handler; Escape from another thread closes it
  // with no choice.
  std::atomic<bool> menu_seen{false};
  std::thread closer([&] {
    for (int i = 0; i < 400 && !menu_seen; ++i) {
      if (HWND menu = FindWindowW(L"#32768", nullptr); menu && IsWindowVisible(menu)) {
        menu_seen = true;
        PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  ASSERT_TRUE(xdotool(on_icon + L"click 3"));
  eventually([&] { return menu_seen.load(); });
  closer.join();
  EXPECT_TRUE(menu_seen);
  pump(std::chrono::milliseconds(300));
  EXPECT_EQ(shown, 1);
  stop_tray();
}

// A notification area that is not there yet (at sign-in the program may start first): it refuses
// `refusals` additions, then the system's own takes them.
std::atomic<int> refusals{0};
std::atomic<int> additions_tried{0};
BOOL WINAPI late_notification_area(DWORD message, PNOTIFYICONDATAW data) {
  if (message == NIM_ADD) {
    ++additions_tried;
    if (refusals > 0) {
      --refusals;
      return FALSE;
    }
  }
  return Shell_NotifyIconW(message, data);
}

bool icon_answers_clicks(const int& shown) {
  const int before = shown;
  xdotool(L"search --sync --onlyvisible --limit 1 --name \"^Wine System Tray$\" mousemove --window %1 8 8 click 1");
  return eventually([&] { return shown > before; }, std::chrono::milliseconds(3000));
}

TEST(Tray, IconIsAddedOnceTheTaskbarAnnouncesItself) {
  windows::use_notify_icon_for_tests(late_notification_area);
  refusals = 1000;
  additions_tried = 0;
  int shown = 0;
  // The program keeps running with its window for the icon.
  ASSERT_EQ(start_tray({[&] { ++shown; }, [] {}}), std::nullopt);
  HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(additions_tried, 1);
  // The taskbar starts and tells every top-level window.
  refusals = 0;
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(additions_tried, 2);
  EXPECT_TRUE(icon_answers_clicks(shown));
  stop_tray();
  windows::use_notify_icon_for_tests(nullptr);
}

TEST(Tray, IconIsOfferedAgainUntilTheNotificationAreaTakesIt) {
  windows::use_notify_icon_for_tests(late_notification_area);
  refusals = 3;
  additions_tried = 0;
  int shown = 0;
  ASSERT_EQ(start_tray({[&] { ++shown; }, [] {}}), std::nullopt);
  EXPECT_TRUE(eventually([] { return additions_tried == 4; }, std::chrono::seconds(20)));
  EXPECT_TRUE(icon_answers_clicks(shown));
  // Once it is there, nothing is offered again.
  pump(std::chrono::milliseconds(2500));
  EXPECT_EQ(additions_tried, 4);
  stop_tray();
  windows::use_notify_icon_for_tests(nullptr);
}

TEST(TrayMenu, OpenAboveQuit) {
  HMENU menu = windows::make_tray_menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 2);
  const struct {
    UINT id;
    const wchar_t* text;
  } items[] = {{windows::tray_open_item, L"Open Zelk In"}, {windows::tray_quit_item, L"Quit"}};
  for (int i = 0; i < 2; ++i) {
    wchar_t text[64] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE | MIIM_SUBMENU;
    info.dwTypeData = text;
    info.cch = 63;
    ASSERT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info));
    EXPECT_EQ(info.wID, items[i].id);
    EXPECT_STREQ(text, items[i].text);
    EXPECT_EQ(info.fState & (MFS_DISABLED | MFS_CHECKED), 0u);
    EXPECT_EQ(info.hSubMenu, nullptr);
    EXPECT_EQ(info.fType & MFT_SEPARATOR, 0u);
  }
  DestroyMenu(menu);
}

}  // namespace
}  // namespace zelkin::shell
