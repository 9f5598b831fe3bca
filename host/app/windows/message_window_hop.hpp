#pragma once
// The UI-thread hop on Windows: tasks wait in a queue under a mutex, and a message posted to a
// message-only window (HWND_MESSAGE) makes the UI thread's message loop run them in order.
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/main_thread_hop.hpp"

namespace zelkin::app {

class MessageWindowHop final : public MainThreadHop {
 public:
  // Creates the window on the calling thread, which must be the UI thread (the one running the
  // message loop). Nothing, with the reason in `error`, when the window could not be made.
  static std::unique_ptr<MessageWindowHop> create(std::string& error);
  // On the UI thread, like create: drops what is still queued.
  ~MessageWindowHop() override;
  MessageWindowHop(const MessageWindowHop&) = delete;
  MessageWindowHop& operator=(const MessageWindowHop&) = delete;

  void post(std::function<void()> task) override;
  void drop_pending() override;

  // The window, for tests that pump its messages.
  HWND window() const { return window_; }

 private:
  MessageWindowHop() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_queued();

  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  // One wake-up message at a time: posts while it waits only add to the queue.
  bool wake_posted_ = false;
  bool closed_ = false;
};

}  // namespace zelkin::app
