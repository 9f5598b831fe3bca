#include "wayland_platform.hpp"

namespace zelkin::probe::wayland {

std::optional<std::uint32_t> ToplevelWindowEnumerator::foreground_window() {
  if (kwin_) {
    for (const auto& window : *kwin_)
      if (window.active) return window.id;
    return std::nullopt;
  }
  if (!state_ || !state_->sources.toplevel_version) return std::nullopt;
  for (const auto& toplevel : state_->toplevels)
    if (toplevel.activated) return toplevel.id;
  return std::nullopt;
}

std::optional<std::vector<WindowDescription>> ToplevelWindowEnumerator::open_windows() {
  const auto executable_of = [this](std::int64_t pid) {
    return table_ ? table_->executable_of(static_cast<pid_t>(pid)) : linux_x11::process_executable(static_cast<pid_t>(pid));
  };
  if (kwin_) return describe_kwin_windows(*kwin_, processes_.listed, executable_of);
  if (!state_ || !state_->sources.toplevel_version) return std::nullopt;
  return describe_toplevels(state_->toplevels, views_, processes_.listed, executable_of);
}

std::optional<std::string> ToplevelWindowEnumerator::browser_address(const WindowDescription& window) {
  return addresses_.read(window);
}

std::optional<SystemInputTicks> NotifiedInputClock::system_input() {
  if (!state_ || !state_->idle) return std::nullopt;
  const std::uint64_t now = linux_x11::monotonic_ms();
  const auto last = state_->idle->last_input(now);
  if (!last) return std::nullopt;
  return SystemInputTicks{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(*last)};
}

std::vector<std::string> describe_sources(const Sources* sources, bool sway_ipc, bool kwin, const std::string& kwin_why_not) {
  std::vector<std::string> lines;
  if (!sources) {
    lines.push_back("no Wayland compositor answers on WAYLAND_DISPLAY: no window and no idle time is read. Run "
                    "zelkin-probe inside the desktop session (WAYLAND_DISPLAY and XDG_RUNTIME_DIR as the desktop set them).");
    return lines;
  }
  lines.push_back("Wayland session (" + sources->display + ")");
  if (sources->toplevel_version && !sources->toplevels_stopped) {
    lines.push_back("windows, titles and the window in front: foreign-toplevel (zwlr_foreign_toplevel_manager_v1 version " +
                    std::to_string(*sources->toplevel_version) + ")");
  } else if (sources->kde && kwin) {
    lines.push_back("windows, titles and the window in front: KWin script (loaded over D-Bus, org.kde.KWin /Scripting; "
                    "unloaded at exit)");
    lines.push_back("program of each window: by the window's process id, from the KWin script");
  } else if (sources->kde) {
    lines.push_back("windows: not read. The KWin script gave no window list (" + kwin_why_not +
                    "). Check that KWin scripting is allowed (System Settings, Window Management, KWin Scripts), "
                    "or use the \"Plasma (X11)\" session.");
  } else if (sources->gnome) {
    lines.push_back("windows: not read. GNOME offers no foreign-toplevel list; this version of Zelk In reads windows "
                    "on GNOME only in an X11 session (choose \"GNOME on Xorg\" at the login screen).");
  } else {
    lines.push_back("windows: not read. This compositor offers no zwlr_foreign_toplevel_manager_v1; wlroots "
                    "compositors (sway, Hyprland, Wayfire, labwc, river) offer it unless their configuration hides "
                    "it from clients: check the compositor's settings, or use an X11 session.");
  }
  if (sway_ipc) {
    lines.push_back("program of each window: sway IPC (" + *sway_socket() + "), by the window's process id");
  } else if (sources->toplevel_version) {
    lines.push_back("program of each window: guessed from the window's app id (no sway IPC: SWAYSOCK is not set "
                    "or its socket does not answer), so names may differ from \"apps\". On sway, run zelkin-probe "
                    "from the session so that SWAYSOCK is set.");
  }
  if (!sources->idle_protocol.empty()) {
    lines.push_back("idle time: " + sources->idle_protocol +
                    " (keys are not told from the mouse on Wayland: \"key\" and \"mouse\" stay null, \"separate\" false)");
  } else if (!sources->seat) {
    lines.push_back("idle time: not read: the compositor has no seat (no keyboard or mouse).");
  } else {
    lines.push_back("idle time: not read: the compositor offers neither ext_idle_notifier_v1 nor org_kde_kwin_idle, "
                    "so \"any\" stays null.");
  }
  return lines;
}

}  // namespace zelkin::probe::wayland
