// Monitor pictures through DXGI desktop duplication, the system's own copy of what a monitor
// shows (also of windows that GDI cannot read, such as protected or hardware-drawn ones).
#pragma once

#include "../picture.hpp"

#include <windows.h>

#include <optional>

namespace zelkin::probe::windows {

// The monitor's whole area as BGRA, or nothing where duplication is not available (older
// systems, remote sessions, Wine); callers then capture with GDI.
std::optional<CapturedImage> duplicate_monitor(HMONITOR monitor);

}  // namespace zelkin::probe::windows
