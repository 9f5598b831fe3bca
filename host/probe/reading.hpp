// The computer reading: programs, windows, browser addresses, idle times and this program's name.
#pragma once

#include "idle.hpp"
#include "platform.hpp"

#include <string>
#include <vector>

namespace zelkin::probe {

struct WindowInfo {
  std::string app;
  std::string title;
  std::string url;
  bool front = false;
};

struct ComputerReading {
  std::vector<std::string> apps;
  std::vector<WindowInfo> windows;
  IdleTimes idle;
  std::string me;
};

std::vector<std::string> list_apps(ProcessLister& processes);
std::vector<WindowInfo> list_windows(WindowEnumerator& windows);
std::string window_address(WindowEnumerator& windows, const WindowDescription& window);
std::string own_app_name(ProcessLister& processes);

ComputerReading read_computer(ProcessLister& processes, WindowEnumerator& windows, InputClock& clock,
                              const InputCells& cells);

// Shortest text that reads back to the same double.
std::string json_number(double value);
// Keys in their fixed order; strings are valid UTF-8 by construction (invalid bytes become U+FFFD).
std::string to_json(const ComputerReading& reading);

}  // namespace zelkin::probe
