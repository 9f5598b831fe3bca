#include "reading.hpp"

#include "app_name.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace zelkin::probe {

std::vector<std::string> list_apps(ProcessLister& processes) {
  auto names = processes.executable_names();
  if (!names) return {};
  return app_names(*names);
}

std::string window_address(WindowEnumerator& windows, const WindowDescription& window) {
  std::string address = windows.browser_address(window).value_or("");
  if (!address.empty()) return address;
  if (app_name(window.executable) == "msedge") {
    // Edge is read a second time with the general method for the Chromium family.
    WindowDescription as_chrome = window;
    as_chrome.executable = "chrome";
    return windows.browser_address(as_chrome).value_or("");
  }
  return {};
}

std::vector<WindowInfo> list_windows(WindowEnumerator& windows) {
  const auto front = windows.foreground_window();
  const auto open = windows.open_windows();
  if (!open) return {};
  std::vector<WindowInfo> infos;
  infos.reserve(open->size());
  for (const auto& window : *open) {
    WindowInfo info;
    info.app = app_name(window.executable);
    info.title = window.title;
    info.url = window_address(windows, window);
    info.front = front.has_value() && *front == window.id;
    infos.push_back(std::move(info));
  }
  return infos;
}

std::string own_app_name(ProcessLister& processes) {
  const auto path = processes.own_executable_path();
  if (!path) return {};
  const std::string file = file_name_of(*path);
  return file.empty() ? std::string() : app_name(file);
}

ComputerReading read_computer(ProcessLister& processes, WindowEnumerator& windows, InputClock& clock,
                              const InputCells& cells) {
  ComputerReading reading;
  reading.apps = list_apps(processes);
  reading.windows = list_windows(windows);
  const std::uint64_t now = clock.now_ms();
  reading.idle = idle_times(cells, now, clock.system_input());
  reading.me = own_app_name(processes);
  return reading;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[32];
  // Without a precision, to_chars writes the shortest form that round-trips.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {

void append_string(std::string& out, const std::string& text) {
  out += nlohmann::json(valid_utf8(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_optional(std::string& out, const std::optional<double>& value) {
  out += value ? json_number(*value) : "null";
}

}  // namespace

std::string to_json(const ComputerReading& reading) {
  std::string out = "{\"apps\":[";
  for (std::size_t i = 0; i < reading.apps.size(); ++i) {
    if (i) out += ',';
    append_string(out, reading.apps[i]);
  }
  out += "],\"windows\":[";
  for (std::size_t i = 0; i < reading.windows.size(); ++i) {
    const auto& window = reading.windows[i];
    if (i) out += ',';
    out += "{\"app\":";
    append_string(out, window.app);
    out += ",\"title\":";
    append_string(out, window.title);
    out += ",\"url\":";
    append_string(out, window.url);
    out += ",\"front\":";
    out += window.front ? "true" : "false";
    out += '}';
  }
  out += "],\"idle\":{\"key\":";
  append_optional(out, reading.idle.key);
  out += ",\"mouse\":";
  append_optional(out, reading.idle.mouse);
  out += ",\"any\":";
  append_optional(out, reading.idle.any);
  out += ",\"separate\":";
  out += reading.idle.separate ? "true" : "false";
  out += "},\"me\":";
  append_string(out, reading.me);
  out += '}';
  return out;
}

}  // namespace zelkin::probe
