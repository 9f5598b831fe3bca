#pragma once
// The host's asynchronous runtime: a few worker threads, and the one hop back to the GTK main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"

namespace zelkin::app {

class WorkerPool final : public bridge::Executor {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run_on_worker(std::function<void()> task) override;
  // Queues the task on the default GLib main context; this is the only way results reach the UI thread.
  void run_on_main(std::function<void()> task) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Same hop, for code that is not handed an executor.
void post_to_main(std::function<void()> task);

}  // namespace zelkin::app
