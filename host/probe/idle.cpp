#include "idle.hpp"

namespace zelkin::probe {

InputCells& input_cells() {
  static InputCells cells;
  return cells;
}

double wrapped_input_age_seconds(std::uint32_t now, std::uint32_t last_input) {
  const std::uint32_t age = now - last_input;  // unsigned: wraps modulo 2^32
  return static_cast<double>(age) / 1000.0;
}

std::optional<double> seconds_since(std::uint64_t now, std::uint64_t tick) {
  if (tick == 0) return std::nullopt;
  const std::uint64_t age = tick > now ? 0 : now - tick;
  return static_cast<double>(age) / 1000.0;
}

IdleTimes idle_times(const InputCells& cells, std::uint64_t now,
                     std::optional<SystemInputTicks> system_input) {
  IdleTimes times;
  times.separate = cells.listener_running.load(std::memory_order_relaxed);
  if (times.separate) {
    times.key = seconds_since(now, cells.last_key_tick.load(std::memory_order_relaxed));
    times.mouse = seconds_since(now, cells.last_mouse_tick.load(std::memory_order_relaxed));
  }
  if (system_input) times.any = wrapped_input_age_seconds(system_input->now, system_input->last_input);
  return times;
}

}  // namespace zelkin::probe
