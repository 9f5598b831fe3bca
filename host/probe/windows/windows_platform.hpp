// The probe's facilities on Windows: Toolhelp32 and the process image path, EnumWindows, the
// tick counts with GetLastInputInfo, GDI capture of monitors and windows, UI Automation.
#pragma once

#include "../platform.hpp"

#include <windows.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkin::probe::windows {

class ToolhelpProcessLister final : public ProcessLister {
 public:
  std::optional<std::vector<std::string>> executable_names() override;
  // With "/" between the parts, as the portable path helpers expect (Windows takes both).
  std::optional<std::string> own_executable_path() override;
};

// The image file name of a process ("chrome.exe"), or nothing when it cannot be opened.
std::optional<std::string> process_image_name(DWORD pid);
// The image file names of all processes by id, as Toolhelp32 lists them: also of processes this
// one may not open (elevated or protected ones). Empty when no snapshot can be taken.
std::map<DWORD, std::string> listed_process_names();

// The system shell's own windows, which are no program the user works in: the desktop and the
// taskbars. Every other visible window is listed, tool windows too.
bool system_shell_window(std::wstring_view class_name);

// The process that names a window. A Store app's window is a frame of the system's
// "applicationframehost" around a content window of the app's own process: such a frame is named
// by the first of its children's processes that is not its own (none while the app is suspended).
DWORD naming_process(DWORD window_pid, const std::string& window_executable, const std::vector<DWORD>& child_pids);

// The title as both the reading and the window pictures see it: whole, in UTF-8, read without
// sending the window a message (a hung program cannot stall the reading).
std::string window_title(HWND window);

// Visible, not cloaked top-level windows, front-most first, without the system shell's own windows.
// Windows of the process `leave_out_pid` (0: none) are left out.
std::optional<std::vector<HWND>> desktop_windows(DWORD leave_out_pid = 0);

inline std::uint32_t window_id(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}
// Window handles are 32-bit values on 64-bit Windows too (shared with 32-bit programs).
inline HWND window_handle(std::uint32_t id) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
}

// What the browser-address reader asks of the accessibility tree: the value of the first edit
// field under a window that matches one of the rules. Behind an interface because UI Automation
// is not available everywhere (not under Wine).
struct EditFieldRule {
  std::wstring class_name;     // matches the element's class name, when not empty
  std::wstring automation_id;  // matches the element's automation id, when not empty
};

class AccessibleTree {
 public:
  virtual ~AccessibleTree() = default;
  // "" when no edit field matches; nothing when the tree cannot be asked.
  virtual std::optional<std::string> edit_field_value(std::uint32_t window, const std::vector<EditFieldRule>& rules) = 0;
};

// UI Automation on the calling thread (a single-threaded apartment is entered once per thread).
std::unique_ptr<AccessibleTree> ui_automation_tree();

// Whether the reader treats a program (by executable or app name) as a browser.
bool reads_addresses_of(const std::string& executable);

// Chromium's omnibox or Firefox's url bar, chosen by the executable name; "" for other programs
// without asking the tree.
std::optional<std::string> read_browser_address(AccessibleTree& tree, const WindowDescription& window);

class Win32WindowEnumerator final : public WindowEnumerator {
 public:
  explicit Win32WindowEnumerator(AccessibleTree* tree) : tree_(tree) {}
  std::optional<std::uint32_t> foreground_window() override;
  std::optional<std::vector<WindowDescription>> open_windows() override;
  std::optional<std::string> browser_address(const WindowDescription& window) override;

 private:
  AccessibleTree* tree_;
};

class TickInputClock final : public InputClock {
 public:
  std::uint64_t now_ms() override { return GetTickCount64(); }
  std::optional<SystemInputTicks> system_input() override;
};

// Starts the raw-input thread; true when its message-only window registered for keyboard and
// mouse input. Writes the process's input cells with GetTickCount64. Throws std::system_error when
// the thread cannot be created.
bool start_raw_input_thread();

class DesktopDuplications;

// Monitors by the lasting desktop duplications when given and working, else by BitBlt; windows by
// PrintWindow.
class GdiScreenCapturer final : public ScreenCapturer {
 public:
  // Windows of the process `leave_out_pid` are not listed: the program's own by default.
  explicit GdiScreenCapturer(DWORD leave_out_pid = GetCurrentProcessId(), DesktopDuplications* duplications = nullptr)
      : leave_out_pid_(leave_out_pid), duplications_(duplications) {}
  std::optional<std::vector<std::uint32_t>> monitors() override;
  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override;
  // Told by the duplications; nothing without them.
  std::optional<std::vector<bool>> changed_monitors() override;
  std::optional<std::vector<Window>> windows() override;
  std::optional<std::string> window_title(const Window& window) override;
  std::optional<bool> window_minimised(const Window& window) override;
  std::optional<CapturedImage> capture_window(const Window& window) override;

 private:
  struct Monitor {
    HMONITOR handle;
    RECT area;
  };
  DWORD leave_out_pid_;
  DesktopDuplications* duplications_;
  std::vector<Monitor> monitors_;
};

}  // namespace zelkin::probe::windows
