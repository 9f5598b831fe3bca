#pragma once
// Desktop Entry files (the XDG format the autostart folders and the menus use): writing one that
// starts a program, and reading back what decides whether a desktop starts it.
#include <functional>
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

// The Exec value that starts `program` with `arguments`. GLib looks up the first word before it
// turns "%%" into "%", so a program path holding '%' is started through `env`. Nothing when no value
// can start it: `env` would take a path holding '=' as a variable.
std::optional<std::string> exec_value(std::string_view program, const std::vector<std::string>& arguments);

// What an Exec value needs to find: `looked_up`, the first word as GLib looks it up (quotes
// removed, field codes left as they are), and `started`, the program that runs (after `env` and its
// variable assignments, with "%%" as "%"). Nothing when the value is malformed or starts nothing.
struct ExecPrograms {
  std::string looked_up;
  std::string started;
};
std::optional<ExecPrograms> exec_programs(std::string_view value);

struct DesktopEntry {
  std::string exec;           // raw value of Exec
  std::string try_exec;       // raw value of TryExec: when set, a program that must be found
  bool hidden = false;        // Hidden=true: the entry counts as deleted
  bool gnome_enabled = true;  // X-GNOME-Autostart-enabled=false switches it off in GNOME's list
};

// Reads the [Desktop Entry] group; other groups, comments and unknown keys are skipped. Booleans
// are read as GLib reads them: "true" or "1", "false" or "0", anything else false.
DesktopEntry read_desktop_entry(std::string_view text);

// Whether a desktop starts an autostart entry at sign-in: not switched off, and every program it
// names found by `is_program` (a name without '/' is looked up in PATH by it).
bool starts_at_sign_in(const DesktopEntry& entry, const std::function<bool(const std::string&)>& is_program);

// The autostart entry that starts `executable` with `--hidden`; nothing when no Exec value can.
std::optional<std::string> autostart_entry_text(std::string_view name, std::string_view executable,
                                                std::string_view icon);

// The entry that switches off a system-wide entry of the same file name.
std::string hidden_entry_text(std::string_view name);

}  // namespace zelkin::shell
