#pragma once
// The host's asynchronous runtime: a few worker threads, and the one hop back to the GTK main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <glib.h>

#include "bridge/bridge.hpp"

namespace zelkin::app {

class WorkerPool final : public bridge::Executor {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks given after shut_down are dropped unrun.
  void run_on_worker(std::function<void()> task) override;
  // Queues the task on the default GLib main context; this is the only way results reach the UI
  // thread. It always waits for the main loop, also when nobody runs it, so it never runs here.
  void run_on_main(std::function<void()> task) override;

  // For the end of the program, on the main thread once its loop has ended: takes no more work,
  // drops tasks not yet started, waits for those running, then drops the replies they posted
  // that the loop will never deliver. Safe to call twice.
  void shut_down();

 private:
  void work();
  static gboolean run_hop(gpointer data);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Hops posted and not yet run, so that shut_down can drop them.
  std::mutex hops_mutex_;
  std::set<GSource*> hops_;
};

// Same hop, for code that is not handed an executor; never runs the task on the calling thread.
void post_to_main(std::function<void()> task);

}  // namespace zelkin::app
