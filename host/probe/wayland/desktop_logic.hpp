// The Wayland readings' logic, free of any Wayland call: which display server a session uses, the
// idle time told by a compositor's idle notifications, sway's window tree, and the program behind
// each window.
#pragma once

#include "../platform.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkin::probe::wayland {

enum class DisplayServer { x11, wayland };

// From the session's environment (null: unset). XDG_SESSION_TYPE decides when it names "wayland" or
// "x11"; otherwise a set WAYLAND_DISPLAY means Wayland.
DisplayServer choose_display_server(const char* session_type, const char* wayland_display);

// The last input moment as told by one idle notification of `timeout_ms`: the compositor says
// "idle" once no input came for that long, and "resumed" at the next input. Times are monotonic
// milliseconds.
class IdleNotifications {
 public:
  explicit IdleNotifications(std::uint64_t timeout_ms) : timeout_(timeout_ms) {}
  void started(std::uint64_t now);
  void idled(std::uint64_t now);
  void resumed(std::uint64_t now);
  // Nothing before the notification was made, and within its first timeout when nothing was told
  // yet (the input may have been just before or long before it). While not idle the last input is
  // within the timeout: it is taken as now.
  std::optional<std::uint64_t> last_input(std::uint64_t now) const;
  // When the first value will be known (the notification's start plus its timeout).
  std::optional<std::uint64_t> known_from() const;
  std::uint64_t timeout_ms() const { return timeout_; }

 private:
  std::uint64_t timeout_;
  std::optional<std::uint64_t> started_;
  std::optional<std::uint64_t> idle_since_;
  bool told_ = false;
};

// A window as the foreign-toplevel protocol tells it. `id` is ours: one per toplevel handle.
struct Toplevel {
  std::uint32_t id = 0;
  std::string title;
  std::string app_id;
  bool activated = false;
};

// A window (a view) in sway's tree (the IPC's get_tree).
struct SwayView {
  std::string app_id;  // the X class for Xwayland windows
  std::string title;
  std::int64_t pid = 0;
  bool focused = false;
  bool shown = false;  // on the workspace its output shows
  int x = 0, y = 0, width = 0, height = 0;
};

// The views of a get_tree reply, in the tree's order; nothing when the reply is not a tree. The
// reply is bounded by the caller; nesting deeper than sway makes is refused.
std::optional<std::vector<SwayView>> parse_sway_tree(std::string_view json);

// The toplevels as window descriptions, the one in front first, then in the order the compositor
// announced them. With sway's views: each toplevel takes the process id of the first unclaimed view
// with the same app id and title, and toplevels whose view is on a workspace out of sight are left
// out (as windows on other desktops elsewhere). `executable_of` names a process's executable.
template <typename ExecutableOf>
std::vector<WindowDescription> describe_toplevels(const std::vector<Toplevel>& toplevels,
                                                  const std::optional<std::vector<SwayView>>& views,
                                                  const std::vector<std::string>& running_executables,
                                                  ExecutableOf executable_of);

// A window as our KWin script reports it (KDE Plasma).
struct KwinWindow {
  std::uint32_t id = 0;  // ours, one per KWin window
  std::string title;
  std::string app_id;  // the desktop file's name, else the window class
  std::int64_t pid = 0;
  bool active = false;
  bool shown = false;  // on the current virtual desktop or on all of them
  // For pictures: KWin's own handle of the window (its internalId), whether it is minimised, and its
  // place in KWin's stacking order (higher lies above).
  std::string handle;
  bool minimised = false;
  std::int64_t stacking = 0;
};

// The script's windows as descriptions: the active one first, then in KWin's order, without those
// on other virtual desktops; the program from the process id, else guessed from the app id.
template <typename ExecutableOf>
std::vector<WindowDescription> describe_kwin_windows(const std::vector<KwinWindow>& windows,
                                                     const std::vector<std::string>& running_executables,
                                                     ExecutableOf executable_of);

// The executable name of a running program for an app id when the compositor gives no process id:
// the app id itself, or its last dot-separated part ("org.gnome.TextEditor" → "texteditor"), when a
// running executable has that app name; else the app id's last part as it is.
std::string executable_for_app_id(std::string_view app_id, const std::vector<std::string>& running_executables);

// Pairs each toplevel with the index of its sway view (or nothing), first come first served.
std::vector<std::optional<std::size_t>> match_views(const std::vector<Toplevel>& toplevels,
                                                    const std::vector<SwayView>& views);

template <typename ExecutableOf>
std::vector<WindowDescription> describe_toplevels(const std::vector<Toplevel>& toplevels,
                                                  const std::optional<std::vector<SwayView>>& views,
                                                  const std::vector<std::string>& running_executables,
                                                  ExecutableOf executable_of) {
  std::vector<std::optional<std::size_t>> matched(toplevels.size());
  if (views) matched = match_views(toplevels, *views);
  std::vector<WindowDescription> front, rest;
  for (std::size_t i = 0; i < toplevels.size(); ++i) {
    const Toplevel& toplevel = toplevels[i];
    WindowDescription description;
    description.id = toplevel.id;
    description.title = toplevel.title;
    if (matched[i]) {
      const SwayView& view = (*views)[*matched[i]];
      if (!view.shown) continue;
      description.pid = view.pid;
      if (view.pid > 0) description.executable = executable_of(view.pid).value_or("");
    } else {
      description.executable = executable_for_app_id(toplevel.app_id, running_executables);
    }
    (toplevel.activated && front.empty() ? front : rest).push_back(std::move(description));
  }
  front.insert(front.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return front;
}

template <typename ExecutableOf>
std::vector<WindowDescription> describe_kwin_windows(const std::vector<KwinWindow>& windows,
                                                     const std::vector<std::string>& running_executables,
                                                     ExecutableOf executable_of) {
  std::vector<WindowDescription> front, rest;
  for (const KwinWindow& window : windows) {
    if (!window.shown) continue;
    WindowDescription description;
    description.id = window.id;
    description.title = window.title;
    description.pid = window.pid;
    if (window.pid > 0) description.executable = executable_of(window.pid).value_or("");
    if (description.executable.empty()) description.executable = executable_for_app_id(window.app_id, running_executables);
    (window.active && front.empty() ? front : rest).push_back(std::move(description));
  }
  front.insert(front.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return front;
}

}  // namespace zelkin::probe::wayland
