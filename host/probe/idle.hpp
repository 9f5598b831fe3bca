// Keyboard and mouse idle times from the input listener's cells and the system's idle time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace zelkin::probe {

// Shared without a lock between the listener thread (writes the ticks), start-up (writes the flag
// once) and the readings (read all three). Ticks are CLOCK_MONOTONIC milliseconds; 0 means none yet.
struct InputCells {
  std::atomic<bool> listener_running{false};
  std::atomic<std::uint64_t> last_key_tick{0};
  std::atomic<std::uint64_t> last_mouse_tick{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The process's one set of cells.
InputCells& input_cells();

struct IdleTimes {
  std::optional<double> key;
  std::optional<double> mouse;
  std::optional<double> any;
  bool separate = false;
};

// The system's last-input moment on its 32-bit millisecond tick, read together with "now".
struct SystemInputTicks {
  std::uint32_t now = 0;
  std::uint32_t last_input = 0;
};

// Seconds between the last input and now on a 32-bit tick that may have wrapped in between.
double wrapped_input_age_seconds(std::uint32_t now, std::uint32_t last_input);

// Seconds since `tick`, or nothing when the cell was never written; a tick later than now is 0.
std::optional<double> seconds_since(std::uint64_t now, std::uint64_t tick);

IdleTimes idle_times(const InputCells& cells, std::uint64_t now,
                     std::optional<SystemInputTicks> system_input);

}  // namespace zelkin::probe
