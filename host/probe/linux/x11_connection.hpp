// A private Xlib connection for one reading (or for the listener thread), with X errors caught as
// values instead of ending the process.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe::x11 {

class Connection {
 public:
  // Nothing when no X display can be opened (no DISPLAY, or a Wayland-only session).
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name);

  // Waits for the server and tells whether any request since the last call failed.
  bool sync_failed();
  // Tells whether an error has arrived since the last call, without waiting for the server.
  bool take_error();

  std::optional<std::vector<unsigned char>> property(Window window, Atom name, Atom type,
                                                     int* format = nullptr, Atom* actual_type = nullptr);
  // 32-bit items of a property (Xlib hands them as longs).
  std::optional<std::vector<unsigned long>> cardinals(Window window, const char* name, Atom type);
  std::optional<std::vector<unsigned long>> cardinals(Window window, Atom name, Atom type);
  std::optional<Window> window_property(Window window, const char* name);

 private:
  explicit Connection(Display* display);
  Display* display_;
};

// Whether a display can be opened at all, for a plain message from the command-line tool.
bool display_available();

}  // namespace zelkin::probe::x11
