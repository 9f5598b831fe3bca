#include "app/windows/message_window_hop.hpp"

#include <cstdio>
#include <exception>

namespace zelkin::app {

namespace {

constexpr UINT kRunQueued = WM_APP + 1;
constexpr const wchar_t* kClassName = L"ZelkinMainThreadHop";

// Runs a task inside the window procedure: no exception may unwind through the system's frames.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Zelk In for laptop: a reply could not be delivered: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Zelk In for laptop: a reply could not be delivered\n");
  }
}

std::string last_error_text(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace

std::unique_ptr<MessageWindowHop> MessageWindowHop::create(std::string& error) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &MessageWindowHop::window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  // A second hop in the same process finds the class registered already.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    error = last_error_text("the UI thread's message window class could not be registered");
    return nullptr;
  }
  std::unique_ptr<MessageWindowHop> hop(new MessageWindowHop());
  // WM_NCCREATE hands the window its hop before any other message arrives.
  hop->window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, hop.get());
  if (!hop->window_) {
    error = last_error_text("the UI thread's message window could not be created");
    return nullptr;
  }
  return hop;
}

MessageWindowHop::~MessageWindowHop() {
  drop_pending();
  // Wake-up messages still in the thread's queue go with the window.
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void MessageWindowHop::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    wake = !wake_posted_;
    wake_posted_ = true;
  }
  if (wake && !PostMessageW(window_, kRunQueued, 0, 0)) {
    // The thread's queue is full: the task waits, and the next post tries to wake the loop again.
    std::lock_guard lock(mutex_);
    wake_posted_ = false;
  }
}

void MessageWindowHop::drop_pending() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Freed here, outside the lock: a task's captures may post or take locks of their own.
}

void MessageWindowHop::run_queued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    wake_posted_ = false;
  }
  // Only what was queued when the message came: tasks posted meanwhile get a message of their own,
  // so a busy worker cannot keep the loop from its other messages.
  for (auto& task : batch) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;  // a task ended the program: the rest are dropped
    }
    run_guarded(task);
    task = nullptr;
  }
}

LRESULT CALLBACK MessageWindowHop::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  try {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kRunQueued) {
      if (auto* hop = reinterpret_cast<MessageWindowHop*>(GetWindowLongPtrW(window, GWLP_USERDATA))) hop->run_queued();
      return 0;
    }
  } catch (...) {
    // Nothing may unwind into the system's message dispatch.
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace zelkin::app
