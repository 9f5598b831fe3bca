// Pictures on KDE Plasma through KWin's screenshot service (org.kde.KWin.ScreenShot2): each screen
// by its output's name, a window by KWin's handle from our KWin script (its own pixels, also where
// other windows cover it). KWin answers only programs whose desktop entry (Exec naming the
// program's absolute path) declares X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2.
// KWin tells nothing of what was drawn: every call takes every picture.
#pragma once

#include "../picture.hpp"

#include <string>
#include <vector>

namespace zelkin::probe::wayland {

// Whether KWin's screenshot service is on the session bus.
bool kwin_screenshot_offered();

// As capture_screens (picture.hpp): every screen, every time (the reply names nothing).
ScreenReply kwin_screens_reply();

// As capture_window_top: the top strip of the first window of another program titled exactly
// `title`, not minimised and on the current virtual desktop.
std::vector<Picture> kwin_window_top(const std::string& title);

// For diagnostics: how pictures are taken, or why KWin refused them and what the user can do.
// Takes a picture of one pixel to find out.
std::string kwin_pictures_status();

}  // namespace zelkin::probe::wayland
