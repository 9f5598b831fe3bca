#include "linux_platform.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>

#include <time.h>

#include <future>
#include <thread>

namespace zelkin::probe::linux_x11 {

std::uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t MonotonicInputClock::now_ms() { return monotonic_ms(); }

std::optional<SystemInputTicks> MonotonicInputClock::system_input() {
  if (!connection_) return std::nullopt;
  Display* display = connection_->display();
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  connection_->take_error();
  const Status status = XScreenSaverQueryInfo(display, connection_->root(), info);
  const bool failed = connection_->take_error() || status == 0;
  // The server tells the idle time directly; expressed as a last-input moment on a 32-bit tick.
  const auto now = static_cast<std::uint32_t>(monotonic_ms());
  const auto idle = static_cast<std::uint32_t>(info->idle);
  XFree(info);
  if (failed) return std::nullopt;
  return SystemInputTicks{now, now - idle};
}

namespace {

// Selects raw keyboard and pointer events on the root window; they arrive whichever window has
// the focus. Only the kind of event is looked at, never its key code or position.
bool register_raw_input(x11::Connection& connection, int& opcode) {
  Display* display = connection.display();
  int event = 0;
  int error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
  // 2.2: raw events reach us also while another client holds a grab (a drag, an open menu, a
  // window manager's key binding, a full-screen game); a 2.0 client gets none then.
  int major = 2;
  int minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  // Every keyboard report (press, auto-repeat, release) and every pointer report (buttons, wheel
  // steps, motion).
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, connection.root(), &mask, 1);
  return !connection.sync_failed();
}

void listen(std::promise<bool> registered) {
  auto connection = x11::Connection::open();
  int opcode = 0;
  if (!connection || !register_raw_input(*connection, opcode)) {
    registered.set_value(false);
    return;
  }
  registered.set_value(true);
  InputCells& cells = input_cells();
  Display* display = connection->display();
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);  // blocks; the connection lives as long as the process
    if (event.type != GenericEvent || event.xcookie.extension != opcode) continue;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        cells.last_key_tick.store(monotonic_ms(), std::memory_order_relaxed);
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawMotion:
        cells.last_mouse_tick.store(monotonic_ms(), std::memory_order_relaxed);
        break;
      default:
        break;
    }
  }
}

}  // namespace

bool start_listener_thread() {
  std::promise<bool> registered;
  auto result = registered.get_future();
  // Never joined: the listener runs for the life of the process.
  std::thread(listen, std::move(registered)).detach();
  return result.get();
}

}  // namespace zelkin::probe::linux_x11
