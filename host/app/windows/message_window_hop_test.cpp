/*
 * Each test makes its hop on the test thread, which then owns the message-only window, and pumps
 * that thread's messages with pump_until so the wake-up message reaches the hop's window procedure
 * and runs the queued tasks there. Workers and UI-thread code post tasks. The tests check that
 * order holds for each poster, that tasks wait for the loop, that drop_pending stops delivery,
 * that a throwing task is contained, and that two hops can share the window class.
 */
#include "app/windows/message_window_hop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/executor.hpp"

namespace zelkin::app {
namespace {

using namespace std::chrono_literals;

// Runs this thread's message loop until `done` or a generous limit, as the program's loop would.
template <typename Done>
void pump_until(Done done, std::chrono::milliseconds limit = 10s) {
  // The deadline is checked only between drains, so a long drain can run past it. PeekMessageW
  // empties the queue before done() is asked again.
  const auto end = std::chrono::steady_clock::now() + limit;
  MSG message;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // With no handles, this only waits up to 10 ms for new input, so the loop does not spin while
    // tasks are still being posted.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

std::unique_ptr<MessageWindowHop> make_hop() {
  std::string error;
  auto hop = MessageWindowHop::create(error);
  // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns a
  // value. Callers ASSERT_TRUE on the result.
  EXPECT_TRUE(hop) << error;
  return hop;
}

TEST(MessageWindowHop, TasksFromWorkersRunOnTheUiThreadInOrder) {
  auto hop = make_hop();
  ASSERT_TRUE(hop);
  constexpr int kThreads = 3;
  constexpr int kTasks = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0};
  bool all_on_ui_thread = true;
  const DWORD ui_thread = GetCurrentThreadId();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        hop->post([&, t, i] {
          if (GetCurrentThreadId() != ui_thread) all_on_ui_thread = false;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // The workers are joined before any message is pumped, so all 600 tasks are queued and none has
  // run.
  EXPECT_EQ(ran.load(), 0);  // nothing runs until the loop takes the message
  pump_until([&] { return ran.load() == kThreads * kTasks; });
  EXPECT_TRUE(all_on_ui_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kTasks)) << t;
    // Each worker posts in order under the hop's mutex into a FIFO deque, so its own i values
    // arrive 0 to 199. How the three workers interleave is not checked.
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[t][i], i) << t;
  }
}

TEST(MessageWindowHop, APostFromTheUiThreadWaitsForTheLoop) {
  auto hop = make_hop();
  ASSERT_TRUE(hop);
  std::vector<int> order;
  hop->post([&] {
    order.push_back(1);
    // run_queued has already swapped out the batch holding tasks 1 and 2, so this lands in a fresh
    // queue with a fresh wake-up message and runs after 2: order 1, 2, 3.
    hop->post([&] { order.push_back(3); });  // a task that posts: behind the ones already queued
  });
  hop->post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  pump_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MessageWindowHop, NothingRunsAfterShutDown) {
  auto hop = make_hop();
  ASSERT_TRUE(hop);
  auto reply_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = reply_alive;
  std::atomic<bool> started{false};
  std::atomic<bool> delivered{false};
  {
    WorkerPool pool(1, *hop);
    pool.run_on_worker([&, reply = std::move(reply_alive)]() mutable {
      started = true;
      std::this_thread::sleep_for(100ms);  // a slow reading, still running at shut-down
      pool.run_on_main([&, reply] { delivered = true; });
    });
    while (!started) std::this_thread::sleep_for(1ms);
    pool.shut_down();
    pool.run_on_main([&] { delivered = true; });  // after shut-down: dropped at once
    hop->post([&] { delivered = true; });
  }
  // Checked before any pumping: the reply's shared_ptr copies must be freed by the pool and the
  // hop dropping their tasks, not by running them.
  EXPECT_TRUE(watch.expired());  // the undelivered reply's captures are freed
  // A done() that is always false pumps the whole 200 ms, giving any stray wake-up message the
  // chance to run a task.
  pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(delivered);
}

TEST(MessageWindowHop, ShuttingDownInsideATaskDropsTheRestOfItsBatch) {
  auto hop = make_hop();
  ASSERT_TRUE(hop);
  std::vector<int> ran;
  hop->post([&] { ran.push_back(1); });
  hop->post([&] {
    ran.push_back(2);
    // All three tasks are in one batch. drop_pending sets closed_, and run_queued checks closed_
    // before each task, so task 3 is skipped.
    hop->drop_pending();  // "Quit" from a reply
  });
  hop->post([&] { ran.push_back(3); });
  pump_until([&] { return ran.size() >= 2; });
  // An extra pump, so that task 3 would show up if it were still delivered.
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MessageWindowHop, AThrowingTaskStopsAtTheWindowProcedure) {
  auto hop = make_hop();
  ASSERT_TRUE(hop);
  bool later_ran = false;
  testing::internal::CaptureStderr();
  // run_guarded catches this and prints what() to stderr. The batch then goes on to the next task.
  hop->post([] { throw std::runtime_error("reply lost"); });
  hop->post([&] { later_ran = true; });
  pump_until([&] { return later_ran; });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);
  EXPECT_NE(printed.find("a reply could not be delivered: reply lost"), std::string::npos) << printed;
}

TEST(MessageWindowHop, TwoHopsInOneProcess) {
  // The window class is registered once; a second hop (a test, a restart of the UI) still works.
  auto first = make_hop();
  // Here create's RegisterClassExW fails with ERROR_CLASS_ALREADY_EXISTS, which create accepts.
  // Each window's GWLP_USERDATA points to its own hop.
  auto second = make_hop();
  ASSERT_TRUE(first && second);
  int ran = 0;
  first->post([&] { ++ran; });
  second->post([&] { ++ran; });
  pump_until([&] { return ran == 2; });
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace zelkin::app
