// One copy per signed-in user: a named mutex shows that a copy runs, and its hidden message
// window takes a later start's working folder and arguments by WM_COPYDATA.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelkin::shell::windows {

struct HandOver {
  std::wstring working_directory;
  std::vector<std::wstring> arguments;
};

struct HandOverTiming {
  int find_tries = 40;
  std::chrono::milliseconds find_interval{25};
  std::chrono::milliseconds delivery_limit{10000};
};

// Held by the first copy for its whole life: the lock and the message window.
class SingleInstanceGuard {
 public:
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

 private:
  friend struct SingleInstanceAccess;
  SingleInstanceGuard() = default;
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::function<void(const HandOver&)> on_hand_over_;
};

struct SingleInstanceResult {
  // Set for the first copy. Empty when another copy runs: this start has handed over (or tried
  // to) and ends with status 0.
  std::unique_ptr<SingleInstanceGuard> guard;
  // For a later copy whose hand-over did not go through: what went wrong, to log.
  std::string diagnostic;
};

// Claims the lock named after `application_id`. The first copy's `on_hand_over` runs on the
// calling thread (which must run a message loop) for each later start. A later copy looks for
// the first copy's window `timing.find_tries` times, lets it come to the front, and sends it
// `hand_over` waiting at most `timing.delivery_limit`.
SingleInstanceResult claim_single_instance(const std::wstring& application_id, const HandOver& hand_over,
                                           std::function<void(const HandOver&)> on_hand_over,
                                           HandOverTiming timing = {});

// This process's working folder and its arguments (without the program itself).
HandOver this_start();

}  // namespace zelkin::shell::windows
