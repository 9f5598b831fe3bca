// What zelkin-probe's commands need to know of the platform they run on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe::tool {

// Why the computer cannot be read here (no display, ...) with what to do, or nothing.
std::optional<std::string> cannot_read_here();

// Where each part of a computer reading comes from here and what to do about a part without a
// source, one line each; nothing where every part has its one fixed source.
std::vector<std::string> reading_sources();

// How screen and window pictures are taken here when that needs the user's attention (a desktop
// that must allow them), or why they are refused and what to do; nothing elsewhere.
std::optional<std::string> pictures_note();

// `gnome-extension`: puts the desktop's extension in place for this user; whether that was done,
// and what was done or why nothing could be.
struct ExtensionOutcome {
  bool ok = false;
  std::string message;
};
ExtensionOutcome install_gnome_extension();

// Whether the program reads the address bar of windows of this app.
bool reads_addresses_of(const std::string& app);

// What the user can do when a browser's address is not read.
extern const char* const missing_address_help;

// How browser addresses are read here, for the help text.
extern const char* const address_source;

}  // namespace zelkin::probe::tool
