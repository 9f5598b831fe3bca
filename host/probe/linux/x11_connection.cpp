#include "x11_connection.hpp"

#include <X11/Xatom.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zelkin::probe::x11 {

namespace {

// Xlib's error handler is one per process. Ours notes errors of the probe's own connections and
// hands every other connection's errors (GTK's) to the handler that was there before.
std::mutex registry_mutex;
std::unordered_map<Display*, bool>& registry() {
  static std::unordered_map<Display*, bool> displays;
  return displays;
}
XErrorHandler previous_handler = nullptr;

int note_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registry_mutex);
    auto found = registry().find(display);
    if (found != registry().end()) {
      found->second = true;
      return 0;
    }
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_handler = XSetErrorHandler(note_error);
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  install_handler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  {
    std::lock_guard lock(registry_mutex);
    registry()[display] = false;
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {}

Connection::~Connection() {
  XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex);
  registry().erase(display_);
}

Atom Connection::atom(const char* name) { return XInternAtom(display_, name, False); }

bool Connection::sync_failed() {
  XSync(display_, False);
  return take_error();
}

bool Connection::take_error() {
  std::lock_guard lock(registry_mutex);
  bool& failed = registry()[display_];
  const bool result = failed;
  failed = false;
  return result;
}

std::optional<std::vector<unsigned char>> Connection::property(Window window, Atom name, Atom type,
                                                               int* format, Atom* actual_type) {
  take_error();  // forget errors of earlier requests (each property read is its own round trip)
  Atom got_type = None;
  int got_format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // A long length of ~64 MiB: titles and window lists are read whole.
  const int status = XGetWindowProperty(display_, window, name, 0, 0x1000000, False, type, &got_type,
                                        &got_format, &items, &remaining, &data);
  // A failing request is answered by an error in place of its reply: no extra round trip needed.
  const bool failed = take_error();
  if (status != Success || failed || got_type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::size_t unit = got_format == 32 ? sizeof(long) : static_cast<std::size_t>(got_format / 8);
  std::vector<unsigned char> bytes(data, data + items * unit);
  XFree(data);
  if (format) *format = got_format;
  if (actual_type) *actual_type = got_type;
  return bytes;
}

std::optional<std::vector<unsigned long>> Connection::cardinals(Window window, const char* name,
                                                                Atom type) {
  return cardinals(window, atom(name), type);
}

std::optional<std::vector<unsigned long>> Connection::cardinals(Window window, Atom name, Atom type) {
  int format = 0;
  auto bytes = property(window, name, type, &format);
  if (!bytes || format != 32) return std::nullopt;
  std::vector<unsigned long> values(bytes->size() / sizeof(long));
  for (std::size_t i = 0; i < values.size(); ++i) {
    long value = 0;
    std::memcpy(&value, bytes->data() + i * sizeof(long), sizeof(long));
    values[i] = static_cast<unsigned long>(value);
  }
  return values;
}

std::optional<Window> Connection::window_property(Window window, const char* name) {
  auto values = cardinals(window, name, XA_WINDOW);
  if (!values || values->empty()) return std::nullopt;
  return static_cast<Window>((*values)[0]);
}

bool display_available() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace zelkin::probe::x11
