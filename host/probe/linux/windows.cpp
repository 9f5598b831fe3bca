#include "linux_platform.hpp"

#include "../app_name.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace zelkin::probe::linux_x11 {

namespace {

std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

bool has_atom(const std::optional<std::vector<unsigned long>>& list, Atom atom) {
  return list && std::find(list->begin(), list->end(), atom) != list->end();
}

}  // namespace

std::optional<std::string> window_title(x11::Connection& connection, Window window) {
  const Atom utf8 = connection.atom("UTF8_STRING");
  if (auto name = connection.property(window, connection.atom("_NET_WM_NAME"), utf8))
    return valid_utf8(std::string(name->begin(), name->end()));
  Atom type = None;
  int format = 0;
  auto legacy = connection.property(window, XA_WM_NAME, AnyPropertyType, &format, &type);
  if (!legacy) {
    // A window without any name property still exists (and has an empty title) when we can ask it.
    XWindowAttributes attributes;
    connection.sync_failed();
    const bool exists = XGetWindowAttributes(connection.display(), window, &attributes) != 0;
    if (connection.sync_failed() || !exists) return std::nullopt;
    return std::string();
  }
  if (format != 8) return std::string();
  if (type == XA_STRING) return latin1_to_utf8(*legacy);
  if (type == utf8) return valid_utf8(std::string(legacy->begin(), legacy->end()));
  // COMPOUND_TEXT and the like: let Xlib convert.
  XTextProperty property{legacy->data(), type, format, legacy->size()};
  char** list = nullptr;
  int count = 0;
  std::string title;
  if (Xutf8TextPropertyToTextList(connection.display(), &property, &list, &count) >= Success && list) {
    for (int i = 0; i < count; ++i) title += list[i];
    XFreeStringList(list);
  } else {
    title = latin1_to_utf8(*legacy);
  }
  return valid_utf8(title);
}

namespace {

// The facts of one listed window that decide whether the reading shows it.
bool panel_window(x11::Connection& connection, Window window) {
  // Panels and the desktop itself.
  const auto types = connection.cardinals(window, connection.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  return has_atom(types, connection.atom("_NET_WM_WINDOW_TYPE_DOCK")) ||
         has_atom(types, connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
}

std::optional<unsigned long> first_cardinal(x11::Connection& connection, Window window, Atom name, Atom type) {
  const auto values = connection.cardinals(window, name, type);
  if (!values || values->empty()) return std::nullopt;
  return (*values)[0];
}

pid_t window_pid(x11::Connection& connection, Window window) {
  const auto pid = first_cardinal(connection, window, connection.atom("_NET_WM_PID"), XA_CARDINAL);
  return pid ? static_cast<pid_t>(*pid) : 0;
}

// Windows on another workspace are out of sight, like cloaked windows elsewhere.
bool on_other_desktop(std::optional<unsigned long> on_desktop, std::optional<unsigned long> current) {
  return on_desktop && current && *on_desktop != 0xFFFFFFFFul && *on_desktop != *current;
}

// EWMH lists bottom to top; readers want the front-most first.
std::optional<std::vector<unsigned long>> stacking_order(x11::Connection& connection) {
  const Window root = connection.root();
  auto stacking = connection.cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking) stacking = connection.cardinals(root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (stacking) std::reverse(stacking->begin(), stacking->end());
  return stacking;
}

std::optional<unsigned long> current_desktop(x11::Connection& connection) {
  return first_cardinal(connection, connection.root(), connection.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
}

std::optional<std::uint32_t> active_window(x11::Connection& connection) {
  const auto active = connection.window_property(connection.root(), "_NET_ACTIVE_WINDOW");
  if (!active || *active == None) return std::nullopt;
  return static_cast<std::uint32_t>(*active);
}

}  // namespace

std::optional<std::vector<ClientWindow>> client_windows(x11::Connection& connection) {
  const auto stacking = stacking_order(connection);
  if (!stacking) return std::nullopt;
  const auto current = current_desktop(connection);
  std::vector<ClientWindow> windows;
  for (const unsigned long id : *stacking) {
    const auto window = static_cast<Window>(id);
    if (panel_window(connection, window)) continue;
    if (on_other_desktop(first_cardinal(connection, window, connection.atom("_NET_WM_DESKTOP"), XA_CARDINAL), current))
      continue;
    windows.push_back({window, window_pid(connection, window)});
  }
  return windows;
}

WindowWatch::WindowWatch(x11::Connection& connection)
    : connection_(connection),
      stacking_atom_(connection.atom("_NET_CLIENT_LIST_STACKING")),
      list_atom_(connection.atom("_NET_CLIENT_LIST")),
      active_atom_(connection.atom("_NET_ACTIVE_WINDOW")),
      current_desktop_atom_(connection.atom("_NET_CURRENT_DESKTOP")),
      type_atom_(connection.atom("_NET_WM_WINDOW_TYPE")),
      desktop_atom_(connection.atom("_NET_WM_DESKTOP")),
      pid_atom_(connection.atom("_NET_WM_PID")),
      name_atom_(connection.atom("_NET_WM_NAME")) {
  // Selected before anything is read, so that no change falls between the reading and the event.
  XSelectInput(connection_.display(), connection_.root(), PropertyChangeMask);
}

void WindowWatch::update() {
  // One round trip: every change made before this call has its event queued once it returns.
  (void)connection_.sync_failed();
  take_events();
  if (current_desktop_changed_) {
    current_desktop_changed_ = false;
    current_desktop_ = current_desktop(connection_);
  }
  if (active_changed_) {
    active_changed_ = false;
    active_ = active_window(connection_);
  }
  if (list_changed_) {
    list_changed_ = false;
    read_list();
  }
  for (auto& [window, tracked] : tracked_) read_window(window, tracked);
}

void WindowWatch::take_events() {
  Display* display = connection_.display();
  const Window root = connection_.root();
  // What the sync brought in: later events wait for the next update, so a flood cannot hold it.
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == PropertyNotify) {
      const XPropertyEvent& change = event.xproperty;
      if (change.window == root) {
        if (change.atom == stacking_atom_ || change.atom == list_atom_) list_changed_ = true;
        else if (change.atom == active_atom_) active_changed_ = true;
        else if (change.atom == current_desktop_atom_) current_desktop_changed_ = true;
        continue;
      }
      const auto found = tracked_.find(change.window);
      if (found == tracked_.end()) continue;
      Tracked& tracked = found->second;
      if (change.atom == name_atom_ || change.atom == XA_WM_NAME) tracked.title_changed = true;
      else if (change.atom == desktop_atom_) tracked.desktop_changed = true;
      else if (change.atom == type_atom_) tracked.type_changed = true;
      else if (change.atom == pid_atom_) tracked.pid_changed = true;
    } else if (event.type == DestroyNotify) {
      // Its id may come back for a new window: that one is then selected and read afresh.
      tracked_.erase(event.xdestroywindow.window);
    }
  }
}

void WindowWatch::read_list() {
  stacking_ = stacking_order(connection_);
  std::unordered_map<Window, Tracked> still;
  if (stacking_) {
    for (const unsigned long id : *stacking_) {
      const auto window = static_cast<Window>(id);
      auto found = tracked_.find(window);
      if (found != tracked_.end()) {
        still.insert(tracked_.extract(found));
        continue;
      }
      if (still.count(window)) continue;
      // Property changes and the window's end, selected before its properties are read. Adding to
      // the window's event masks touches only this connection's own selection.
      XSelectInput(connection_.display(), window, PropertyChangeMask | StructureNotifyMask);
      still.emplace(window, Tracked{});
    }
  }
  // Windows that left the list are no longer watched.
  for (const auto& [window, tracked] : tracked_) XSelectInput(connection_.display(), window, NoEventMask);
  tracked_ = std::move(still);
  // A window already gone answers a selection with an error: taken here, it cannot be mistaken
  // for the failure of a property read that follows.
  (void)connection_.sync_failed();
}

void WindowWatch::read_window(Window window, Tracked& tracked) {
  // A window that could not be read (gone, or its id not yet in use) is asked again each time, as
  // a full reading would.
  if (!tracked.title) tracked.type_changed = tracked.desktop_changed = tracked.pid_changed = tracked.title_changed = true;
  if (tracked.type_changed) tracked.panel = panel_window(connection_, window);
  if (tracked.desktop_changed) tracked.desktop = first_cardinal(connection_, window, desktop_atom_, XA_CARDINAL);
  if (tracked.pid_changed) tracked.pid = window_pid(connection_, window);
  if (tracked.title_changed) tracked.title = window_title(connection_, window);
  tracked.type_changed = tracked.desktop_changed = tracked.pid_changed = tracked.title_changed = false;
}

std::optional<std::vector<WindowDescription>> WindowWatch::windows() const {
  if (!stacking_) return std::nullopt;
  std::vector<WindowDescription> descriptions;
  for (const unsigned long id : *stacking_) {
    const auto found = tracked_.find(static_cast<Window>(id));
    if (found == tracked_.end()) continue;  // destroyed since the list was read
    const Tracked& tracked = found->second;
    if (tracked.panel || on_other_desktop(tracked.desktop, current_desktop_)) continue;
    if (!tracked.title) continue;  // the window closed while we listed it
    WindowDescription description;
    description.id = static_cast<std::uint32_t>(id);
    description.title = *tracked.title;
    description.pid = tracked.pid;
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

WindowWatch* EwmhWindowEnumerator::watch() {
  if (!connection_ || !memory_ || !memory_->watch) return nullptr;
  if (!watch_updated_) {
    memory_->watch->update();
    watch_updated_ = true;
  }
  return memory_->watch.get();
}

std::optional<std::uint32_t> EwmhWindowEnumerator::foreground_window() {
  if (!connection_) return std::nullopt;
  if (auto* kept = watch()) return kept->foreground();
  return active_window(*connection_);
}

std::optional<std::vector<WindowDescription>> EwmhWindowEnumerator::open_windows() {
  if (!connection_) return std::nullopt;
  // The whole file name: "apps" names the same program from it, and only a trailing ".exe"
  // ever goes (python3.11 is not python3).
  const auto executable_of = [this](pid_t pid) {
    return memory_ ? memory_->processes.executable_of(pid) : process_executable(pid);
  };
  if (auto* kept = watch()) {
    auto descriptions = kept->windows();
    if (descriptions)
      for (auto& description : *descriptions)
        if (description.pid > 0) description.executable = executable_of(static_cast<pid_t>(description.pid)).value_or("");
    return descriptions;
  }
  const auto clients = client_windows(*connection_);
  if (!clients) return std::nullopt;
  std::vector<WindowDescription> descriptions;
  for (const auto& client : *clients) {
    auto title = window_title(*connection_, client.id);
    if (!title) continue;  // the window closed while we listed it
    WindowDescription description;
    description.id = static_cast<std::uint32_t>(client.id);
    description.title = std::move(*title);
    description.pid = client.pid;
    if (client.pid > 0) description.executable = executable_of(client.pid).value_or("");
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

std::optional<std::string> EwmhWindowEnumerator::browser_address(const WindowDescription& window) {
  return addresses_.read(window);
}

}  // namespace zelkin::probe::linux_x11
