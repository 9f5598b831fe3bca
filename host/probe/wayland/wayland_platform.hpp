// The Wayland side of the probe: a lasting connection to the compositor that follows its windows
// (foreign-toplevel protocol) and the user's idle time (idle notifications), sway's IPC for the
// process behind each window, and the platform interfaces the reading asks.
#pragma once

#include "../linux/linux_platform.hpp"
#include "../platform.hpp"
#include "desktop_logic.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe::wayland {

// Which of the compositor's facilities the connection found, for the readings and for diagnostics.
struct Sources {
  std::string display;                           // the socket's name
  std::optional<std::uint32_t> toplevel_version;  // zwlr_foreign_toplevel_manager_v1 bound
  bool toplevels_stopped = false;                 // the compositor ended the toplevel list
  std::string idle_protocol;                      // "ext_idle_notifier_v1", "org_kde_kwin_idle" or ""
  bool seat = false;
  // Globals that tell the desktop (for advice when windows cannot be read).
  bool kde = false;
  bool gnome = false;
};

// What a reading takes from the connection, brought up to date with everything the compositor did
// before it was asked.
struct DesktopState {
  Sources sources;
  std::vector<Toplevel> toplevels;  // in the order the compositor announced them
  std::optional<IdleNotifications> idle;
  // Counts every toplevel that came, changed or went: the same count, the same windows.
  std::uint64_t toplevel_changes = 0;
};

class Connection;

// The session's one lasting connection, made at first use and made again after the compositor
// closed it. Nothing when no compositor answers.
std::shared_ptr<Connection> session_connection();

// The current state: waits (at most a second) for the compositor to answer a round trip, and right
// after connecting, for the first idle value.
DesktopState read_state(Connection& connection);

// Sway's window tree from its IPC socket ($SWAYSOCK), or nothing when there is none or it fails.
std::optional<std::string> sway_tree_json();
// The socket's path when SWAYSOCK names one.
std::optional<std::string> sway_socket();
// Sway's views, kept between readings and asked again only when they may have changed: a toplevel
// came, changed or went (`toplevel_changes` moved on), or sway told of a window or workspace event.
// Without the event subscription the tree is asked every time. Nothing when sway's IPC fails.
std::optional<std::vector<SwayView>> sway_views(std::uint64_t toplevel_changes);

// KDE Plasma's windows from our KWin script, loaded at the first call and unloaded at exit; nothing
// (with the reason) when KWin is not there or the script cannot run.
std::optional<std::vector<KwinWindow>> kwin_windows(std::string& why_not);

// The process lister, remembering what it listed for the window enumerator.
class RememberingProcessLister final : public ProcessLister {
 public:
  explicit RememberingProcessLister(linux_x11::ProcessTable* table) : lister_(table) {}
  std::optional<std::vector<std::string>> executable_names() override {
    auto names = lister_.executable_names();
    listed = names.value_or(std::vector<std::string>{});
    return names;
  }
  std::optional<std::string> own_executable_path() override { return lister_.own_executable_path(); }
  std::vector<std::string> listed;

 private:
  linux_x11::ProcProcessLister lister_;
};

class ToplevelWindowEnumerator final : public WindowEnumerator {
 public:
  // Without a state (no compositor) every window query fails.
  // With KWin's windows, those are the windows (the compositor has no toplevel list).
  ToplevelWindowEnumerator(const DesktopState* state, std::optional<std::vector<SwayView>> views,
                           std::optional<std::vector<KwinWindow>> kwin, const RememberingProcessLister& processes,
                           linux_x11::ProcessTable* table, linux_x11::AddressMemory* addresses)
      : state_(state), views_(std::move(views)), kwin_(std::move(kwin)), processes_(processes), table_(table),
        addresses_(addresses) {}
  std::optional<std::uint32_t> foreground_window() override;
  std::optional<std::vector<WindowDescription>> open_windows() override;
  std::optional<std::string> browser_address(const WindowDescription& window) override;

 private:
  const DesktopState* state_;
  std::optional<std::vector<SwayView>> views_;
  std::optional<std::vector<KwinWindow>> kwin_;
  const RememberingProcessLister& processes_;
  linux_x11::ProcessTable* table_;
  linux_x11::BrowserAddressReader addresses_;
};

class NotifiedInputClock final : public InputClock {
 public:
  explicit NotifiedInputClock(const DesktopState* state) : state_(state) {}
  std::uint64_t now_ms() override { return linux_x11::monotonic_ms(); }
  std::optional<SystemInputTicks> system_input() override;

 private:
  const DesktopState* state_;
};

// Lines for `zelkin-probe computer`: where each part of the reading comes from, and what to do
// about a part that has no source.
// `kwin`: whether the KWin script answered, else why not (empty: not tried).
std::vector<std::string> describe_sources(const Sources* sources, bool sway_ipc, bool kwin, const std::string& kwin_why_not);

}  // namespace zelkin::probe::wayland
