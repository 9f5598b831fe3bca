#include "app/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace zelkin::app {
namespace {

using namespace std::chrono_literals;

// A hop the test drains by hand on its own thread, as a UI loop would.
class QueueHop final : public MainThreadHop {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (!closed_) tasks_.push_back(std::move(task));
  }
  void drop_pending() override {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  std::size_t run_pending() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
    return batch.size();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

TEST(WorkerPool, RepliesGoThroughTheHopOnly) {
  QueueHop hop;
  WorkerPool pool(2, hop);
  std::atomic<bool> posted{false};
  bool ran = false;
  pool.run_on_worker([&] {
    pool.run_on_main([&] { ran = true; });
    posted = true;
  });
  while (!posted) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(hop.run_pending(), 1u);
  EXPECT_TRUE(ran);
}

TEST(WorkerPool, ShutDownWaitsForRunningTasksAndDropsTheirReplies) {
  auto reply_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = reply_alive;
  bool delivered = false;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> unstarted_ran{false};
  QueueHop hop;
  {
    WorkerPool pool(1, hop);
    pool.run_on_worker([&, reply = std::move(reply_alive)]() mutable {
      started = true;
      std::this_thread::sleep_for(100ms);  // a slow reading
      pool.run_on_main([&, reply] { delivered = true; });
      finished = true;
    });
    pool.run_on_worker([&] { unstarted_ran = true; });  // queued behind it
    while (!started) std::this_thread::sleep_for(1ms);
    pool.shut_down();
    EXPECT_TRUE(finished);        // the running task was waited for
    EXPECT_FALSE(unstarted_ran);  // the queued one never started
    pool.run_on_worker([&] { unstarted_ran = true; });  // no new work after shutting down
    pool.shut_down();
  }
  EXPECT_FALSE(unstarted_ran);
  // The reply was dropped with its captures, and nothing is left for the loop to run.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(hop.run_pending(), 0u);
  EXPECT_FALSE(delivered);
}

TEST(WorkerPool, SeveralTasksRunAtOnce) {
  // Two readings in flight both finish: neither waits for the other's reply to be delivered.
  QueueHop hop;
  WorkerPool pool(2, hop);
  std::atomic<int> inside{0};
  std::atomic<bool> both_inside{false};
  for (int i = 0; i < 2; ++i) {
    pool.run_on_worker([&] {
      ++inside;
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (inside.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      if (inside.load() == 2) both_inside = true;
      pool.run_on_main([] {});
    });
  }
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (hop.waiting() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(both_inside);
  EXPECT_EQ(hop.run_pending(), 2u);
}

}  // namespace
}  // namespace zelkin::app
