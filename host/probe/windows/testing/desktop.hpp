// For tests of the Windows glue on a real desktop: Wine on an X server, driven with xdotool.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zelkin::windows_testing {

// Runs this thread's messages for `duration`.
inline void pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  do {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
}

// Whether `predicate` holds within `limit`, running this thread's messages meanwhile.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    pump(std::chrono::milliseconds(50));
  }
  return predicate();
}

// Starts xdotool with `arguments`. Wine starts Unix programs too, but gives no handle to wait on
// nor their exit status, so tests wait for what it does with `eventually`.
inline bool xdotool(const std::wstring& arguments) {
  std::wstring line = L"Z:\\usr\\bin\\xdotool " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// A window of a program that stops taking its messages: made and shown on a thread of its own,
// which then waits for `release()` (at most `hang_limit`) without running its message loop. With
// `hang_in_drawing`, the thread keeps taking messages and hangs only when asked to draw itself into
// a picture (WM_PRINT).
class HungWindow {
 public:
  static constexpr std::chrono::milliseconds hang_limit{30000};

  explicit HungWindow(const std::wstring& title, bool hang_in_drawing = false) : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    static const ATOM window_class = [] {
      WNDCLASSW definition{};
      definition.lpfnWndProc = procedure;
      definition.hInstance = GetModuleHandleW(nullptr);
      definition.lpszClassName = L"ZelkInHungTestWindow";
      return RegisterClassW(&definition);
    }();
    (void)window_class;
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, title, hang_in_drawing, made] {
      handle = CreateWindowExW(0, L"ZelkInHungTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW, 300, 300, 320, 240,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ShowWindow(handle, SW_SHOWNOACTIVATE);
      SetEvent(made);
      if (hang_in_drawing) {
        while (!finished_) {
          MSG message;
          while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else {
        pump(std::chrono::milliseconds(300));
        hanging = true;
        WaitForSingleObject(release_, static_cast<DWORD>(hang_limit.count()));
        hanging = false;
      }
      DestroyWindow(handle);
    });
    WaitForSingleObject(made, INFINITE);
    CloseHandle(made);
  }
  ~HungWindow() {
    release();
    finished_ = true;
    thread_.join();
    CloseHandle(release_);
  }
  HungWindow(const HungWindow&) = delete;
  HungWindow& operator=(const HungWindow&) = delete;

  void release() { SetEvent(release_); }
  // Whether the system counts the window as hung (it does after some seconds without messages).
  bool seen_hung() {
    return eventually([&] { return IsHungAppWindow(handle) != FALSE; }, std::chrono::milliseconds(15000));
  }

  HWND handle = nullptr;
  // True while the window's thread hangs (in its wait, or in drawing).
  std::atomic<bool> hanging{false};

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<HungWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == WM_PRINT) {
      self->hanging = true;
      WaitForSingleObject(self->release_, static_cast<DWORD>(hang_limit.count()));
      self->hanging = false;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  HANDLE release_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace zelkin::windows_testing
