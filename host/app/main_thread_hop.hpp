#pragma once
// The one way work reaches the UI thread. Each platform's glue gives one (host/app/linux: a GLib
// idle source; host/app/windows: a message to a message-only window); the worker pool and the
// composition roots use only this.
#include <functional>

namespace zelkin::app {

class MainThreadHop {
 public:
  virtual ~MainThreadHop() = default;
  // Queues `task` for the UI thread, behind the tasks posted before it. Safe on any thread; never
  // runs the task on the calling thread, also when no event loop runs. Dropped unrun once
  // drop_pending has been called.
  virtual void post(std::function<void()> task) = 0;
  // For the end of the program, on the UI thread once its loop has ended: drops the tasks not yet
  // run (their captures are freed here) and every later one. Safe to call twice.
  virtual void drop_pending() = 0;
};

}  // namespace zelkin::app
