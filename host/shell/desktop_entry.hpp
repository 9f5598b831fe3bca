#pragma once
// Desktop Entry files (the XDG format the autostart folders and the menus use): writing one that
// starts a program, and reading back what decides whether a desktop starts it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkin::shell {

// One Exec argument, quoted as the Desktop Entry format requires, then escaped as a string value.
std::string exec_argument(std::string_view argument);

// The arguments of an Exec value (string escapes undone, quotes removed, "%%" as "%"); nothing when
// the value is malformed (an unclosed quote, a field code other than "%%").
std::optional<std::vector<std::string>> exec_arguments(std::string_view value);

struct DesktopEntry {
  std::string exec;        // raw value of Exec
  bool hidden = false;     // Hidden=true: the entry counts as deleted
  bool gnome_enabled = true;  // X-GNOME-Autostart-enabled=false switches it off in GNOME's list
};

// Reads the [Desktop Entry] group; other groups, comments and unknown keys are skipped.
DesktopEntry read_desktop_entry(std::string_view text);

// Whether a desktop starts an autostart entry at sign-in.
inline bool starts_at_sign_in(const DesktopEntry& entry) { return !entry.hidden && entry.gnome_enabled; }

// The autostart entry that starts `executable` with `--hidden`.
std::string autostart_entry_text(std::string_view name, std::string_view executable, std::string_view icon);

// The entry that switches off a system-wide entry of the same file name.
std::string hidden_entry_text(std::string_view name);

}  // namespace zelkin::shell
