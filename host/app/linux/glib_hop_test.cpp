#include "app/linux/glib_hop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/executor.hpp"

namespace zelkin::app {
namespace {

using namespace std::chrono_literals;

// Runs the default main context on this thread until `done` or a generous limit.
template <typename Done>
void iterate_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
}

TEST(GlibMainThreadHop, RepliesRunOnTheMainThreadOnlyEvenWhenNoLoopRuns) {
  // No main loop runs here, as after the program's loop has ended: a hop must still wait for the
  // main thread instead of running on the worker that posted it.
  GlibMainThreadHop hop;
  WorkerPool pool(2, hop);
  std::atomic<bool> posted{false};
  std::thread::id ran_on;
  std::atomic<bool> ran{false};
  pool.run_on_worker([&] {
    pool.run_on_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    posted = true;
  });
  while (!posted) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  iterate_until([&] { return ran.load(); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GlibMainThreadHop, ShutDownWaitsForRunningTasksAndDropsTheirReplies) {
  auto reply_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = reply_alive;
  bool delivered = false;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  bool unstarted_ran = false;
  {
    GlibMainThreadHop hop;
    WorkerPool pool(1, hop);
    pool.run_on_worker([&, reply = std::move(reply_alive)]() mutable {
      started = true;
      std::this_thread::sleep_for(150ms);  // a slow reading
      pool.run_on_main([&, reply] { delivered = true; });
      finished = true;
    });
    pool.run_on_worker([&] { unstarted_ran = true; });  // queued behind it
    while (!started) std::this_thread::sleep_for(1ms);
    pool.shut_down();
    EXPECT_TRUE(finished);       // the running task was waited for
    EXPECT_FALSE(unstarted_ran);  // the queued one never started
    pool.run_on_worker([&] { unstarted_ran = true; });  // no new work after shutting down
    pool.run_on_main([&] { delivered = true; });         // nor replies
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(unstarted_ran);
  // The reply was dropped, its captures freed, and a later turn of the loop does not run it.
  EXPECT_TRUE(watch.expired());
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(delivered);
}

TEST(GlibMainThreadHop, DeliveredRepliesAreNotDroppedTwice) {
  GlibMainThreadHop hop;
  WorkerPool pool(1, hop);
  int delivered = 0;
  std::atomic<bool> posted{false};
  pool.run_on_worker([&] {
    pool.run_on_main([&] { ++delivered; });
    posted = true;
  });
  while (!posted) std::this_thread::sleep_for(1ms);
  iterate_until([&] { return delivered == 1; });
  pool.shut_down();
  pool.shut_down();
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(delivered, 1);
}

TEST(GlibMainThreadHop, PostToMainRunsOnTheMainThreadOnly) {
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    post_to_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran);
  iterate_until([&] { return ran.load(); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace zelkin::app
