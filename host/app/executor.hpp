#pragma once
// The host's asynchronous runtime: a few worker threads, and the hop back to the UI thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/main_thread_hop.hpp"
#include "bridge/bridge.hpp"

namespace zelkin::app {

class WorkerPool final : public bridge::Executor {
 public:
  // `hop` must outlive the pool.
  WorkerPool(unsigned threads, MainThreadHop& hop);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Tasks given after shut_down are dropped unrun.
  void run_on_worker(std::function<void()> task) override;
  // Through the hop: the only way results reach the UI thread; never runs here.
  void run_on_main(std::function<void()> task) override;

  // For the end of the program, on the UI thread once its loop has ended: takes no more work,
  // drops tasks not yet started, waits for those running, then drops the replies they posted
  // that the loop will never deliver. Safe to call twice.
  void shut_down();

 private:
  void work();

  MainThreadHop& hop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zelkin::app
