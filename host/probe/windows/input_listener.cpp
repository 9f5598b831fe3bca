// The raw-input listener: a message-only window on its own thread that notes when the keyboard
// and the mouse were last used, anywhere on the desktop. It reads only the report's header.
#include "windows_platform.hpp"

#include "../idle.hpp"

#include <future>
#include <thread>

namespace zelkin::probe::windows {

namespace {

LRESULT CALLBACK listener_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INPUT) {
    RAWINPUTHEADER header{};
    UINT size = sizeof header;
    if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lparam), RID_HEADER, &header, &size, sizeof header) ==
        sizeof header) {
      auto& cells = input_cells();
      if (header.dwType == RIM_TYPEKEYBOARD)
        cells.last_key_tick.store(GetTickCount64(), std::memory_order_relaxed);
      else if (header.dwType == RIM_TYPEMOUSE)
        cells.last_mouse_tick.store(GetTickCount64(), std::memory_order_relaxed);
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool register_listener() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!instance) return false;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = listener_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"ZelkInInput";
  if (RegisterClassW(&window_class) == 0) return false;
  HWND window = CreateWindowExW(0, L"ZelkInInput", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!window) return false;
  RAWINPUTDEVICE devices[2] = {
      {1, 6, RIDEV_INPUTSINK, window},  // generic desktop: keyboard
      {1, 2, RIDEV_INPUTSINK, window},  // generic desktop: mouse
  };
  return RegisterRawInputDevices(devices, 2, sizeof devices[0]) != FALSE;
}

}  // namespace

bool start_raw_input_thread() {
  std::promise<bool> registered;
  auto report = registered.get_future();
  // A thread the system refuses to create throws std::system_error to the caller: start-up ends.
  std::thread([promise = std::move(registered)]() mutable {
    const bool ok = register_listener();
    promise.set_value(ok);
    if (!ok) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }).detach();
  // A thread that ended without a report (it cannot, short of a crash) counts as not registered.
  try {
    return report.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace zelkin::probe::windows
