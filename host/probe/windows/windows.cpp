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

std::wstring class_name(HWND window) {
  wchar_t name[256];
  const int length = GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return length > 0 ? std::wstring(name, static_cast<std::size_t>(length)) : std::wstring();
}

BOOL CALLBACK list_window(HWND window, LPARAM context) {
  auto& listing = *reinterpret_cast<Listing*>(context);
  if (window == listing.shell || !IsWindowVisible(window)) return TRUE;
  if (system_shell_window(class_name(window))) return TRUE;
  if (listing.leave_out_pid != 0) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == listing.leave_out_pid) return TRUE;
  }
  if (cloaked(window)) return TRUE;
  listing.windows.push_back(window);
  return TRUE;
}

BOOL CALLBACK add_child_process(HWND child, LPARAM context) {
  DWORD pid = 0;
  GetWindowThreadProcessId(child, &pid);
  if (pid != 0) reinterpret_cast<std::vector<DWORD>*>(context)->push_back(pid);
  return TRUE;
}

std::vector<DWORD> child_processes(HWND window) {
  std::vector<DWORD> pids;
  EnumChildWindows(window, add_child_process, reinterpret_cast<LPARAM>(&pids));
  return pids;
}

}  // namespace

bool system_shell_window(std::wstring_view class_name) {
  // The desktop behind all windows, and the taskbar on the main and on further monitors.
  static constexpr std::wstring_view shell_classes[] = {L"Progman", L"WorkerW", L"Shell_TrayWnd",
                                                        L"Shell_SecondaryTrayWnd"};
  for (const auto shell_class : shell_classes)
    if (class_name == shell_class) return true;
  return false;
}

DWORD naming_process(DWORD window_pid, const std::string& window_executable, const std::vector<DWORD>& child_pids) {
  if (app_name(window_executable) != "applicationframehost") return window_pid;
  for (const DWORD child : child_pids)
    if (child != window_pid && child != 0) return child;
  return window_pid;
}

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
  std::optional<std::map<DWORD, std::string>> listed;  // taken only when a process cannot be opened
  const auto executable_of = [&](DWORD pid) -> const std::string& {
    auto found = executables.find(pid);
    if (found != executables.end()) return found->second;
    auto name = process_image_name(pid);
    if (!name) {
      if (!listed) listed = listed_process_names();
      const auto in_list = listed->find(pid);
      name = in_list != listed->end() ? in_list->second : std::string();
    }
    return executables.emplace(pid, std::move(*name)).first->second;
  };
  std::vector<WindowDescription> descriptions;
  descriptions.reserve(windows->size());
  for (HWND window : *windows) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    const std::string& own = executable_of(pid);
    // Only a Store app's frame costs a look at its children.
    const DWORD named_by = app_name(own) == "applicationframehost" ? naming_process(pid, own, child_processes(window)) : pid;
    descriptions.push_back(
        {window_id(window), window_title(window), executable_of(named_by), static_cast<std::int64_t>(named_by)});
  }
  return descriptions;
}

std::optional<std::string> Win32WindowEnumerator::browser_address(const WindowDescription& window) {
  if (!reads_addresses_of(window.executable)) return std::string();
  if (!tree_) return std::nullopt;
  // A program that has not taken its messages for seconds would keep the reading waiting for the
  // accessibility tree's time limits: its address is not read this time.
  if (IsHungAppWindow(window_handle(window.id))) return std::nullopt;
  return read_browser_address(*tree_, window);
}

std::optional<SystemInputTicks> TickInputClock::system_input() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) return std::nullopt;
  return SystemInputTicks{GetTickCount(), info.dwTime};
}

}  // namespace zelkin::probe::windows
