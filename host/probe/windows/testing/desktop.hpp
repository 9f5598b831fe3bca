// For tests of the Windows glue on a real desktop: Wine on an X server, driven with xdotool.
#pragma once

#include <windows.h>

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

}  // namespace zelkin::windows_testing
