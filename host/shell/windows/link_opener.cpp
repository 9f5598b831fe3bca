#include "link_opener.hpp"

#include "../links.hpp"
#include "wide_text.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelkin::shell::windows {

namespace {

// A few clicks ahead at most; a page that asks for more while the system is stuck gets an error.
constexpr std::size_t most_waiting = 8;

struct Job {
  std::wstring address;
  LinkOpened opened;
  OpenAddress open;
};

// One opener thread for the program's life, started with the first link.
class OpenerThread {
 public:
  std::optional<std::string> queue(Job job) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error&) {
        return std::string("the link opener cannot start");
      }
      started_ = true;
    }
    if (jobs_.size() >= most_waiting) return std::string("too many links are waiting to be opened");
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return std::nullopt;
  }

 private:
  void run() {
    // The shell's handlers may use COM, and ask for a single-threaded apartment.
    // The thread runs until the process ends, and the apartment with it.
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::optional<std::string> error;
      try {
        error = job.open(job.address);
        if (job.opened) job.opened(error);
      } catch (...) {
        // A failing callback must not end the opener for the links after it.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

std::string system_error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  const std::string code_text = "error " + std::to_string(code);
  return message.empty() ? "the default browser could not be started (" + code_text + ")"
                         : "the default browser could not be started: " + win32::to_utf8(message) + " (" + code_text + ")";
}

// Whether any program is set to open https addresses (a registry look-up, quick).
bool https_handler_known() {
  DWORD length = 0;
  const HRESULT found = AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"https", L"open", nullptr, &length);
  return found == S_FALSE || (SUCCEEDED(found) && length > 0);
}

}  // namespace

std::optional<std::string> open_with_default_handler(const std::wstring& address) {
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  // No dialog of the system's own: the page is told, the user sees nothing unasked.
  execute.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  execute.lpVerb = L"open";
  execute.lpFile = address.c_str();
  execute.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&execute)) return std::nullopt;
  return system_error_text(GetLastError());
}

std::optional<std::string> open_link(std::string_view url, LinkOpened opened, OpenAddress open) {
  if (auto refusal = refuse_link(url)) return refusal;
  if (!https_handler_known()) return std::string("no program is set to open https addresses");
  static OpenerThread& opener = *new OpenerThread;  // its thread runs until the process ends
  return opener.queue({win32::to_wide(url), std::move(opened), std::move(open)});
}

}  // namespace zelkin::shell::windows
