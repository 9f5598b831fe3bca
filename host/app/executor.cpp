#include "app/executor.hpp"

namespace zelkin::app {

WorkerPool::WorkerPool(unsigned threads, MainThreadHop& hop) : hop_(hop) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { shut_down(); }

void WorkerPool::shut_down() {
  std::deque<std::function<void()>> unstarted;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unstarted.swap(queue_);
  }
  wake_.notify_all();
  unstarted.clear();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // No worker runs now, so nothing posts after this.
  hop_.drop_pending();
}

void WorkerPool::run_on_worker(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::run_on_main(std::function<void()> task) { hop_.post(std::move(task)); }

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace zelkin::app
