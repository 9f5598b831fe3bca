// GNOME Shell's side of the Wayland readings, free of any D-Bus call: what our shell extension
// answers, which of its two formats a shell loads, and what to tell the user about it.
#pragma once

#include "desktop_logic.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkin::probe::wayland {

// The extension's id, its object and interface on the shell's session-bus connection.
inline constexpr const char* gnome_extension_uuid = "com.vantorel.zelkin.laptop@vantorel.com";
inline constexpr const char* gnome_extension_path = "/com/vantorel/zelkin/Shell";
inline constexpr const char* gnome_extension_interface = "com.vantorel.zelkin.Shell";

struct GnomeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const GnomeRect&) const = default;
};

// A window as the extension lists it.
struct GnomeWindow {
  std::string id;          // mutter's window id, as text
  std::string title;
  std::string app_id;      // the shell's app id for the window (a desktop file's name, or "window:N")
  std::string gtk_app_id;  // the GTK application's id, when it is one
  std::string wm_class;
  std::int64_t pid = 0;
  bool focus = false;
  bool minimized = false;
  bool shown = false;  // on the active workspace or on all of them
  GnomeRect frame;
};

// The windows of a GetWindows reply, front-most first; nothing when the reply is not such a list.
std::optional<std::vector<GnomeWindow>> parse_gnome_windows(std::string_view json);

// The app id that names a window's program: the shell's app id without ".desktop" when it found the
// window's desktop file (it makes up "window:N" ids for windows it could not match), else the GTK
// application id, else the window's class (a Wayland window's app id).
std::string gnome_app_id(const GnomeWindow& window);

// The extension's windows in the form the KWin script's take (same facts), with numeric ids kept
// per mutter id in `ids` for as long as the caller keeps it.
std::vector<KwinWindow> as_listed_windows(const std::vector<GnomeWindow>& windows,
                                          std::map<std::string, std::uint32_t>& ids);

// The shell's major version from "43.9" or "GNOME Shell 45.2" ("45.beta" too); nothing otherwise.
std::optional<int> gnome_shell_major(std::string_view version);

// GNOME Shell 45 made extensions JavaScript modules; 43 and 44 load the older format. Older shells
// are not served.
enum class ExtensionFormat { legacy, module };
std::optional<ExtensionFormat> extension_format(int shell_major);
const char* extension_folder(ExtensionFormat format);  // "legacy" or "module"

// What GNOME Shell's Extensions interface (GetExtensionInfo) says of ours.
enum class ExtensionState {
  running,         // loaded and enabled: readings come from it
  disabled,        // installed and known to the shell, but switched off
  not_loaded,      // installed after the session began: GNOME loads it at the next log-in
  failed,          // the shell could not load it (an error or an unsupported version)
  not_installed,   // not in the user's extensions folder
  no_shell,        // GNOME Shell does not answer on the session bus
  off_for_user,    // the user turned off all extensions (disable-user-extensions)
};
// From GetExtensionInfo's "state" (nothing when the shell does not know the extension), whether
// its files are installed and whether user extensions are turned off.
ExtensionState extension_state(std::optional<double> shell_state, bool installed, bool user_extensions_off);
// What zelkin-probe says about it: the source when it runs, else what the user should do.
std::string describe_extension_state(ExtensionState state, const std::string& detail);

// A monitor and the number of frames the shell drew on it so far.
struct GnomeMonitor {
  GnomeRect area;
  std::uint64_t frames = 0;
  bool operator==(const GnomeMonitor&) const = default;
};
// The monitors of a GetMonitors reply, in the shell's order; nothing when it is not such a list.
std::optional<std::vector<GnomeMonitor>> parse_gnome_monitors(std::string_view json);

// Per monitor, whether it may have changed since its last picture: the shell drew a frame on it
// since (`pictured`: the count each last picture was taken at, nothing for none). Nothing when the
// monitors are not the ones pictured (their number changed): then all count as changed.
std::optional<std::vector<bool>> gnome_changed_monitors(const std::vector<GnomeMonitor>& now,
                                                        const std::vector<std::optional<std::uint64_t>>& pictured);

// The layout of one picture the extension wrote into our file: RGBA rows `stride` bytes apart, or
// a PNG file.
struct GnomePicture {
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;
  bool png = false;
  std::uint64_t frames = 0;  // a monitor's frame count when it was pictured
};
// From a capture reply; nothing when its sizes are not a picture's (or exceed `largest_bytes`).
std::optional<GnomePicture> parse_gnome_picture(std::string_view json, std::uint64_t largest_bytes);

}  // namespace zelkin::probe::wayland
