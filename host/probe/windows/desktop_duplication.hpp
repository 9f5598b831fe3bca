// Monitor pictures through DXGI desktop duplication, the system's own copy of what a monitor
// shows (also of windows that GDI cannot read, such as protected or hardware-drawn ones). One
// duplication per monitor is kept from picture to picture: it tells which monitors nothing was
// drawn on since the last look, and a picture costs no new graphics device.
#pragma once

#include "../picture.hpp"

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zelkin::probe::windows {

// When to try again something that failed for a while (a duplication the system refused: during a
// display change, on the sign-in or a secure desktop, with a full-screen program that owns the
// output). The wait doubles with each failure up to `longest` and starts over after a success.
class RetrySchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds first{1000};
  static constexpr std::chrono::milliseconds longest{60000};

  bool may_try(Clock::time_point now) const { return now >= next_; }
  void failed(Clock::time_point now) {
    wait_ = wait_.count() == 0 ? first : std::min(wait_ * 2, longest);
    next_ = now + wait_;
  }
  void succeeded() {
    wait_ = std::chrono::milliseconds(0);
    next_ = Clock::time_point();
  }

 private:
  std::chrono::milliseconds wait_{0};
  Clock::time_point next_{};
};

// The lasting duplications of the monitors, for one caller at a time.
class DesktopDuplications {
 public:
  DesktopDuplications();
  ~DesktopDuplications();
  DesktopDuplications(const DesktopDuplications&) = delete;
  DesktopDuplications& operator=(const DesktopDuplications&) = delete;

  // Takes what each monitor drew since the last look and keeps it as that monitor's picture. Per
  // monitor, in the given order, true when something was drawn since the last look (or the
  // duplication is new), false when nothing was; nothing when a monitor has no working duplication
  // (then every monitor counts as changed). Monitors not in the list are forgotten.
  std::optional<std::vector<bool>> look(const std::vector<HMONITOR>& monitors);

  // The monitor's whole area as BGRA: the picture kept by the last look, or a new one. Nothing where
  // duplication is not available now (older systems, remote sessions, Wine, a rotated monitor, or
  // after a failure until its retry is due); callers then capture with GDI.
  std::optional<CapturedImage> picture(HMONITOR monitor);

 private:
  struct Output;
  Output* output(HMONITOR monitor);
  std::map<HMONITOR, std::unique_ptr<Output>> outputs_;
};

}  // namespace zelkin::probe::windows
