#include "../tool/tool_platform.hpp"

#include "windows_platform.hpp"

namespace zelkin::probe::tool {

// Windows always has a desktop to read from.
std::optional<std::string> cannot_read_here() { return std::nullopt; }

std::vector<std::string> reading_sources() { return {}; }

std::optional<std::string> pictures_note() { return std::nullopt; }

ExtensionOutcome install_gnome_extension() {
  return {false, "the GNOME Shell extension is for GNOME desktops on Linux; Windows needs nothing installed"};
}

bool reads_addresses_of(const std::string& app) { return windows::reads_addresses_of(app); }

const char* const missing_address_help =
    "Browsers show their address bar to other programs through UI Automation. If it stays empty,\n"
    "the browser may not answer UI Automation (check that it is up to date and not started with\n"
    "accessibility turned off). Zelk In then reads the address from a picture of the window\n"
    "instead (slower).\n";

const char* const address_source = "Browser addresses are read through UI Automation.\n";

}  // namespace zelkin::probe::tool
