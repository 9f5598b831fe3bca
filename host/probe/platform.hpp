// What the probe asks of the operating system, one small interface per facility. The Linux
// implementations live in linux/; tests use fakes.
#pragma once

#include "idle.hpp"
#include "picture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe {

// One window as the enumerator describes it. `executable` is the owning process's image file name,
// the same name "apps" is made from; the rest is carried along for the address reader.
struct WindowDescription {
  std::uint32_t id = 0;
  std::string title;
  std::string executable;
  std::int64_t pid = 0;
};

class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // Executable file names (with extension) of all running processes, or nothing on failure.
  virtual std::optional<std::vector<std::string>> executable_names() = 0;
  // Full path of this program's executable, or nothing on failure.
  virtual std::optional<std::string> own_executable_path() = 0;
};

class WindowEnumerator {
 public:
  virtual ~WindowEnumerator() = default;
  virtual std::optional<std::uint32_t> foreground_window() = 0;
  // The desktop's top-level windows, front-most first.
  virtual std::optional<std::vector<WindowDescription>> open_windows() = 0;
  // The browser address shown in the window; "" for programs not treated as browsers.
  virtual std::optional<std::string> browser_address(const WindowDescription& window) = 0;
};

class InputClock {
 public:
  virtual ~InputClock() = default;
  // Milliseconds on the clock the listener stamps its cells with.
  virtual std::uint64_t now_ms() = 0;
  virtual std::optional<SystemInputTicks> system_input() = 0;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  struct Window {
    std::uint32_t id = 0;
  };
  // Opaque handles of the monitors in the system's order.
  virtual std::optional<std::vector<std::uint32_t>> monitors() = 0;
  virtual std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) = 0;
  // Per monitor of the last `monitors()` list, whether it may have changed since the previous call;
  // nothing when that cannot be told (no way to watch, the first call, the monitors changed, an
  // error): then every monitor counts as changed. Called once per reading, before any capture.
  virtual std::optional<std::vector<bool>> changed_monitors() { return std::nullopt; }
  // Top-level windows of other programs, front-most first.
  virtual std::optional<std::vector<Window>> windows() = 0;
  virtual std::optional<std::string> window_title(const Window& window) = 0;
  virtual std::optional<bool> window_minimised(const Window& window) = 0;
  virtual std::optional<CapturedImage> capture_window(const Window& window) = 0;
};

}  // namespace zelkin::probe
