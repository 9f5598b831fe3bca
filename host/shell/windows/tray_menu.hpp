// The tray menu's items and what each does, apart from the mechanics of showing it; the system call
// behind the icon.
#pragma once

#include <windows.h>
#include <shellapi.h>

namespace zelkin::shell::windows {

inline constexpr int program_icon_resource = 1;
inline constexpr UINT tray_open_item = 1;
inline constexpr UINT tray_quit_item = 2;

enum class TrayMenuAction { none, open, quit };

inline TrayMenuAction tray_menu_action(UINT item) {
  if (item == tray_open_item) return TrayMenuAction::open;
  if (item == tray_quit_item) return TrayMenuAction::quit;
  return TrayMenuAction::none;
}

// "Open Zelk In" above "Quit": plain, enabled items, nothing else.
inline HMENU make_tray_menu() {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  if (!AppendMenuW(menu, MF_STRING, tray_open_item, L"Open Zelk In") ||
      !AppendMenuW(menu, MF_STRING, tray_quit_item, L"Quit")) {
    DestroyMenu(menu);
    return nullptr;
  }
  return menu;
}

// The call that puts the icon in the notification area and takes it away (Shell_NotifyIconW). Tests
// put one in its place that plays a notification area that is not there yet; nullptr puts the
// system's back.
using NotifyIconFunction = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
void use_notify_icon_for_tests(NotifyIconFunction function);

}  // namespace zelkin::shell::windows
