#pragma once
// The icon by the clock: the program's icon with the tooltip "Zelk In for laptop" and a menu of
// "Open Zelk In" and "Quit". A left click shows the main window.
//
// Main thread only: the handlers below run there (from GLib's default main context on Linux, from
// the thread's message loop on Windows).

#include <functional>
#include <optional>
#include <string>

namespace zelkin::shell {

struct TrayActions {
  // Left click on the icon, and the menu's "Open Zelk In".
  std::function<void()> show_main_window;
  // The menu's "Quit": end the event loop; the process is to end with status 0. The icon is
  // already gone from the desktop when this runs.
  std::function<void()> quit;
};

// Puts the icon by the clock. Returns an error text when the icon or its menu cannot be created
// (no session bus, the icon's picture cannot be read); start-up treats that as fatal. A desktop
// without a tray host is not an error: the icon waits for one to appear, and says so once on
// stderr. Call once; a second call while the icon exists returns an error.
std::optional<std::string> start_tray(TrayActions actions);

// Takes the icon off the desktop and drops the menu. Safe to call when there is no icon. Ending
// the process has the same effect.
void stop_tray();

// The program icon compiled into the binary (the same picture the tray shows), as GResource paths
// "<prefix>icon-<size>.png" for the sizes below, for the window icon.
inline constexpr const char* kProgramIconResourcePrefix = "/com/vantorel/zelkin/laptop/icons/";
inline constexpr int kProgramIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

}  // namespace zelkin::shell
