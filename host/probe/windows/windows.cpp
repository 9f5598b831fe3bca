#include "windows_platform.hpp"

#include "../app_name.hpp"
#include "wide_text.hpp"

#include <dwmapi.h>

#include <map>

namespace zelkin::probe::windows {

std::string window_title(HWND window) {
  // InternalGetWindowText reads the title the system keeps, where GetWindowTextW would send the
  // window a message and wait for its program.
  wchar_t title[4096];
  const int length = InternalGetWindowText(window, title, static_cast<int>(std::size(title)));
  return length > 0 ? win32::to_utf8(std::wstring_view(title, static_cast<std::size_t>(length))) : std::string();
}

namespace {

bool cloaked(HWND window) {
  DWORD value = 0;
  // Where the window manager cannot tell (no composition), the window counts as shown.
  return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &value, sizeof value)) && value != 0;
}

struct Listing {
  DWORD leave_out_pid;
  HWND shell;
  std::vector<HWND> windows;
};

BOOL CALLBACK list_window(HWND window, LPARAM context) {
  auto& listing = *reinterpret_cast<Listing*>(context);
  if (window == listing.shell || !IsWindowVisible(window)) return TRUE;
  if (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
  if (listing.leave_out_pid != 0) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == listing.leave_out_pid) return TRUE;
  }
  if (cloaked(window)) return TRUE;
  listing.windows.push_back(window);
  return TRUE;
}

}  // namespace

std::optional<std::vector<HWND>> desktop_windows(DWORD leave_out_pid) {
  Listing listing{leave_out_pid, GetShellWindow(), {}};
  // EnumWindows walks the top-level windows in their z-order, front-most first.
  if (!EnumWindows(list_window, reinterpret_cast<LPARAM>(&listing))) return std::nullopt;
  return std::move(listing.windows);
}

std::optional<std::uint32_t> Win32WindowEnumerator::foreground_window() {
  HWND front = GetForegroundWindow();
  if (!front) return std::nullopt;
  return window_id(front);
}

std::optional<std::vector<WindowDescription>> Win32WindowEnumerator::open_windows() {
  const auto windows = desktop_windows();
  if (!windows) return std::nullopt;
  std::map<DWORD, std::string> executables;  // one image query per process
  std::vector<WindowDescription> descriptions;
  descriptions.reserve(windows->size());
  for (HWND window : *windows) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    auto found = executables.find(pid);
    if (found == executables.end())
      found = executables.emplace(pid, process_image_name(pid).value_or("")).first;
    descriptions.push_back({window_id(window), window_title(window), found->second, static_cast<std::int64_t>(pid)});
  }
  return descriptions;
}

std::optional<std::string> Win32WindowEnumerator::browser_address(const WindowDescription& window) {
  if (!reads_addresses_of(window.executable)) return std::string();
  if (!tree_) return std::nullopt;
  return read_browser_address(*tree_, window);
}

std::optional<SystemInputTicks> TickInputClock::system_input() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return std::nullopt;
  return SystemInputTicks{GetTickCount(), info.dwTime};
}

}  // namespace zelkin::probe::windows
