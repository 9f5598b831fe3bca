#pragma once
// Starting with the computer: the registrar each platform provides, the first-run default and the
// `autostart` command's rule. Free of platform calls.
#include <filesystem>
#include <optional>

namespace zelkin::shell {

// Keeps the per-user entry that starts the program, hidden, when the user signs in.
struct AutostartRegistrar {
  virtual ~AutostartRegistrar() = default;
  // Both give false when the change could not be made.
  virtual bool turn_on() = 0;
  virtual bool turn_off() = 0;
  // On, off, or nothing when the state cannot be read.
  virtual std::optional<bool> read_state() = 0;
};

inline constexpr const char* kAutostartMarker = "autostart-chosen";

// Applied once per user: writes the empty marker file in `program_folder` (created if missing) and
// only then turns auto-start on, so a failed turn-on is not retried at every start. Every failure is
// silent; an unknown folder skips it.
void apply_first_run_default(const std::optional<std::filesystem::path>& program_folder,
                             AutostartRegistrar& registrar);

// The `autostart` command: true or false changes the entry, nothing only reads; the reply is the
// state read afterwards, off when it cannot be read.
bool autostart_command(AutostartRegistrar& registrar, std::optional<bool> set);

}  // namespace zelkin::shell
