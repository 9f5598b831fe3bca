#pragma once
// The program's own commands, as a table for the dispatcher.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "shell/autostart.hpp"
#include "shell/update.hpp"
#include "shell/window.hpp"

namespace zelkin::app {

// Opens an address with the desktop's default handler; gives the opener's error text on failure.
using LinkOpener = std::function<std::optional<std::string>(const std::string& url)>;

struct CommandDeps {
  std::function<shell::WindowRequests*()> main_window;
  LinkOpener open_link;
  // The probe's readings, run on workers; each command is in the table only when its reader is given.
  std::function<std::string()> computer;                                      // ComputerReading as JSON text
  // ImagePack without `since`; a screens reply (generation, then the pack) with it.
  std::function<std::vector<std::uint8_t>(std::optional<std::uint32_t> since)> screens;
  // Where a screens reply's buffer goes once the reply is done with it (optional): the reader keeps
  // its buffers between calls.
  std::function<void(std::vector<std::uint8_t>&&)> give_back_screens;
  std::function<std::vector<std::uint8_t>(const std::string& title)> window_top;  // ImagePack
  // Lives as long as the dispatcher; used on the main thread only.
  shell::AutostartRegistrar* autostart = nullptr;
  // Checks, downloads and installs on a worker; an installed update has already arranged the restart.
  std::function<shell::UpdateOutcome()> update_now;
};

std::vector<bridge::Command> make_commands(CommandDeps deps);

}  // namespace zelkin::app
