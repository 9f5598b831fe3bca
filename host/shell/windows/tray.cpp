// The tray icon on Windows: Shell_NotifyIconW with a hidden window of ours that takes the icon's
// mouse messages and the menu's choice. Runs on the thread that runs the message loop.
#include "../tray.hpp"

#include "tray_menu.hpp"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <memory>

namespace zelkin::shell {

namespace {

constexpr UINT icon_message = WM_APP + 1;
constexpr UINT icon_id = 1;
// While the notification area is not there (at sign-in the program may start before it), the icon
// is offered again this often, besides when the taskbar announces itself.
constexpr UINT retry_timer = 1;
constexpr UINT retry_interval_ms = 2000;
constexpr const wchar_t* window_class = L"ZelkInTray";

struct Tray {
  HWND window = nullptr;
  HICON icon = nullptr;
  UINT taskbar_created = 0;
  bool retrying = false;
  TrayActions actions;
};
Tray* tray = nullptr;
windows::NotifyIconFunction notify_icon = Shell_NotifyIconW;

NOTIFYICONDATAW icon_data(DWORD flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray->window;
  data.uID = icon_id;
  data.uFlags = flags;
  data.uCallbackMessage = icon_message;
  data.hIcon = tray->icon;
  std::wcsncpy(data.szTip, L"Zelk In for laptop", std::size(data.szTip) - 1);
  return data;
}

// The small icon drawn from the picture nearest the size the notification area wants at the
// display's scale. LoadIconMetric is Common Controls 6 (the program's manifest asks for it); without
// it the system's small-icon size serves.
HICON load_tray_icon(HINSTANCE instance) {
  using LoadIconMetricFunction = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, HICON*);
  if (HMODULE controls = LoadLibraryW(L"comctl32.dll")) {
    const auto load_icon_metric =
        reinterpret_cast<LoadIconMetricFunction>(reinterpret_cast<void*>(GetProcAddress(controls, "LoadIconMetric")));
    HICON icon = nullptr;
    const bool loaded = load_icon_metric &&
                        SUCCEEDED(load_icon_metric(instance, MAKEINTRESOURCEW(windows::program_icon_resource), LIM_SMALL, &icon));
    // The icon is a copy of its own: the library may go.
    FreeLibrary(controls);
    if (loaded) return icon;
  }
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(windows::program_icon_resource), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

bool add_icon() {
  auto data = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  return notify_icon(NIM_ADD, &data) != FALSE;
}

// Adds the icon, or keeps offering it on a timer until the notification area takes it.
void add_icon_or_retry() {
  if (add_icon()) {
    if (tray->retrying) KillTimer(tray->window, retry_timer);
    tray->retrying = false;
    return;
  }
  if (!tray->retrying) {
    std::fputs("The notification area is not there yet; the tray icon waits for it\n", stderr);
    tray->retrying = SetTimer(tray->window, retry_timer, retry_interval_ms, nullptr) != 0;
  }
}

void act(void (*pick)(const TrayActions&)) {
  try {
    pick(tray->actions);
  } catch (...) {
    // Nothing may leave a window procedure; a failed window request is ignored.
  }
}

void choose(UINT item) {
  switch (windows::tray_menu_action(item)) {
    case windows::TrayMenuAction::open:
      act([](const TrayActions& actions) {
        if (actions.show_main_window) actions.show_main_window();
      });
      break;
    case windows::TrayMenuAction::quit: {
      // The icon leaves the desktop before the program ends.
      const TrayActions actions = tray->actions;
      stop_tray();
      if (actions.quit) actions.quit();
      break;
    }
    case windows::TrayMenuAction::none:
      break;
  }
}

void show_menu(HWND window) {
  HMENU menu = windows::make_tray_menu();
  if (!menu) return;
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if our window is in front.
  SetForegroundWindow(window);
  const UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen != 0) choose(chosen);
}

LRESULT CALLBACK tray_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (tray && message == icon_message && wparam == icon_id) {
    // Releases only: presses, double clicks, the middle button and moves do nothing.
    if (LOWORD(lparam) == WM_LBUTTONUP) choose(windows::tray_open_item);
    else if (LOWORD(lparam) == WM_RBUTTONUP) show_menu(window);
    return 0;
  }
  if (tray && message == WM_COMMAND && HIWORD(wparam) == 0) {
    choose(LOWORD(wparam));
    return 0;
  }
  // The taskbar started or restarted: its new notification area knows no icon yet.
  if (tray && tray->taskbar_created != 0 && message == tray->taskbar_created) {
    add_icon_or_retry();
    return 0;
  }
  if (tray && message == WM_TIMER && wparam == retry_timer) {
    add_icon_or_retry();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::optional<std::string> start_tray(TrayActions actions) {
  if (tray) return std::string("the tray icon exists already");
  HINSTANCE instance = GetModuleHandleW(nullptr);
  static const bool registered = [instance] {
    WNDCLASSW definition{};
    definition.lpfnWndProc = tray_procedure;
    definition.hInstance = instance;
    definition.lpszClassName = window_class;
    return RegisterClassW(&definition) != 0;
  }();
  if (!registered) return std::string("the tray's window class cannot be registered");
  auto made = std::make_unique<Tray>();
  made->actions = std::move(actions);
  made->icon = load_tray_icon(instance);
  if (!made->icon) return std::string("the program icon cannot be loaded");
  // A hidden top-level window, not a message-only one: only those hear that the taskbar restarted.
  made->window = CreateWindowExW(WS_EX_TOOLWINDOW, window_class, L"Zelk In for laptop", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, instance, nullptr);
  if (!made->window) {
    DestroyIcon(made->icon);
    return std::string("the tray's window cannot be created");
  }
  made->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // A program that runs with higher rights than the taskbar hears its announcement only if it
  // lets the message through.
  ChangeWindowMessageFilterEx(made->window, made->taskbar_created, MSGFLT_ALLOW, nullptr);
  tray = made.release();
  // No notification area yet is not an error: the icon is added once there is one.
  add_icon_or_retry();
  return std::nullopt;
}

void stop_tray() {
  if (!tray) return;
  auto data = icon_data(0);
  notify_icon(NIM_DELETE, &data);
  if (tray->retrying) KillTimer(tray->window, retry_timer);
  DestroyWindow(tray->window);
  DestroyIcon(tray->icon);
  delete tray;
  tray = nullptr;
}

namespace windows {

void use_notify_icon_for_tests(NotifyIconFunction function) { notify_icon = function ? function : Shell_NotifyIconW; }

}  // namespace windows

}  // namespace zelkin::shell
