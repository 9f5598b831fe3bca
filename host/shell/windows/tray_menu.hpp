// The tray menu's items and what each does, apart from the mechanics of showing it.
#pragma once

#include <windows.h>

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

}  // namespace zelkin::shell::windows
