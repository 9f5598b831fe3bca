// GNOME Shell in a Wayland session: windows and pictures through our shell extension (over the
// session bus, from the shell's own connection), idle time from Mutter's IdleMonitor, and the
// extension's installation for the user.
#pragma once

#include "../picture.hpp"
#include "../platform.hpp"
#include "desktop_logic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe::wayland {

// Whether GNOME Shell answers on the session bus (org.gnome.Shell has an owner).
bool gnome_shell_running();

// The windows our extension lists, front-most first, in the form KWin's script gives; nothing
// (with the reason) when the shell or the extension does not answer.
std::optional<std::vector<KwinWindow>> gnome_windows(std::string& why_not);

// The idle time by Mutter's IdleMonitor (GetIdletime on /org/gnome/Mutter/IdleMonitor/Core).
class GnomeInputClock final : public InputClock {
 public:
  std::uint64_t now_ms() override;
  std::optional<SystemInputTicks> system_input() override;
};

// Lines for `zelkin-probe computer` on GNOME: the sources, or what to do about a missing one.
std::vector<std::string> describe_gnome_sources();

// Puts the extension's files of the running shell's format (else `gnome-shell --version`'s) into
// the user's extensions folder, from the program's own share folder; turns it on the first time
// it is installed. Returns what was done, or why nothing could be.
struct ExtensionInstall {
  bool ok = false;
  bool changed = false;  // files were written: GNOME loads them at the next log-in
  std::string message;
};
ExtensionInstall install_gnome_extension();

// Pictures through the extension: offered when it answers.
bool gnome_pictures_offered();
ScreenReply gnome_screens_reply(std::optional<std::uint32_t> since);
std::vector<Picture> gnome_window_top(const std::string& title);

}  // namespace zelkin::probe::wayland
