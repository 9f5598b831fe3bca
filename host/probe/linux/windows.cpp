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

std::optional<std::vector<ClientWindow>> client_windows(x11::Connection& connection) {
  const Window root = connection.root();
  auto stacking = connection.cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking) stacking = connection.cardinals(root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (!stacking) return std::nullopt;
  // EWMH lists bottom to top; readers want the front-most first.
  std::reverse(stacking->begin(), stacking->end());

  const auto current_desktop = connection.cardinals(root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  const Atom dock = connection.atom("_NET_WM_WINDOW_TYPE_DOCK");
  const Atom desktop = connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP");

  std::vector<ClientWindow> windows;
  for (const unsigned long id : *stacking) {
    const auto window = static_cast<Window>(id);
    const auto types = connection.cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (has_atom(types, dock) || has_atom(types, desktop)) continue;  // panels and the desktop itself
    // Windows on another workspace are out of sight, like cloaked windows elsewhere.
    const auto on_desktop = connection.cardinals(window, "_NET_WM_DESKTOP", XA_CARDINAL);
    if (on_desktop && !on_desktop->empty() && current_desktop && !current_desktop->empty() &&
        (*on_desktop)[0] != 0xFFFFFFFFul && (*on_desktop)[0] != (*current_desktop)[0])
      continue;
    ClientWindow client;
    client.id = window;
    const auto pid = connection.cardinals(window, "_NET_WM_PID", XA_CARDINAL);
    if (pid && !pid->empty()) client.pid = static_cast<pid_t>((*pid)[0]);
    windows.push_back(client);
  }
  return windows;
}

std::optional<std::uint32_t> EwmhWindowEnumerator::foreground_window() {
  if (!connection_) return std::nullopt;
  const auto active = connection_->window_property(connection_->root(), "_NET_ACTIVE_WINDOW");
  if (!active || *active == None) return std::nullopt;
  return static_cast<std::uint32_t>(*active);
}

std::optional<std::vector<WindowDescription>> EwmhWindowEnumerator::open_windows() {
  if (!connection_) return std::nullopt;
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
    // The whole file name: "apps" names the same program from it, and only a trailing ".exe"
    // ever goes (python3.11 is not python3).
    if (client.pid > 0) {
      if (auto executable = process_executable(client.pid)) description.executable = std::move(*executable);
    }
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

std::optional<std::string> EwmhWindowEnumerator::browser_address(const WindowDescription& window) {
  return addresses_.read(window);
}

}  // namespace zelkin::probe::linux_x11
