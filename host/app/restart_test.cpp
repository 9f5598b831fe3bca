/*
 * Drives RestartWhenFree through a fake host whose page answers and whose timer fires only when
 * the test says so. It checks when the rule quits and restarts, how often it asks, and that stop()
 * silences it.
 */
#include "app/restart.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelkin::app {
namespace {

// A program whose page answers when the test says, with a timer the test fires by hand.
struct FakeProgram final : RestartHost {
  bool has_page = true;
  bool shown = true;
  // The answers still pending; answer() completes the most recent one.
  std::vector<std::function<void(std::optional<std::string>)>> questions;
  std::function<void()> timer;
  std::chrono::seconds timer_delay{0};
  int quits = 0;
  RestartWhenFree* rule = nullptr;

  bool ask_page(std::function<void(std::optional<std::string>)> answer) override {
    if (!has_page) return false;
    questions.push_back(std::move(answer));
    return true;
  }
  void start_timer(std::chrono::seconds delay, std::function<void()> fire) override {
    timer_delay = delay;
    timer = std::move(fire);
  }
  void stop_timer() override { timer = nullptr; }
  bool window_shown() override { return shown; }
  void quit() override {
    ++quits;
    // Quitting calls stop() on the rule, as the real host's quit does.
    rule->stop();
  }
  void answer(std::optional<std::string> json) {
    auto pending = std::move(questions.back());
    questions.pop_back();
    pending(std::move(json));
  }
  void fire_timer() {
    // The callback is taken out before it runs, so a timer it starts again is not wiped
    // afterwards.
    auto fire = std::move(timer);
    timer = nullptr;
    fire();
  }
};

struct Fixture {
  FakeProgram program;
  RestartWhenFree rule{program};
  // The rule is built from program, so the back pointer can only be set once both exist.
  Fixture() { program.rule = &rule; }
};

TEST(RestartWhenFree, RestartsOnlyWhenThePageSaysTrue) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool shown;
    bool restarts;
  };
  // Only the exact JSON text true restarts. A quoted string, null or no answer keep the program
  // running and asking.
  const Case cases[] = {
      {"no zelk in runs, window shown", "true", true, true},
      {"no zelk in runs, window hidden", "true", false, true},
      {"a zelk in runs", "false", true, false},
      {"a page without the question", "null", true, false},
      {"a quoted true is not true", "\"true\"", true, false},
      {"no answer (an error or a time-out)", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.program.shown = c.shown;
    f.rule.update_installed();
    ASSERT_EQ(f.program.questions.size(), 1u);
    f.program.answer(c.answer);
    EXPECT_EQ(f.rule.restart_wanted(), c.restarts);
    EXPECT_EQ(f.program.quits, c.restarts ? 1 : 0);
    if (c.restarts) {
      EXPECT_EQ(f.rule.restart_hidden(), !c.shown);
      // No timer remains: update_installed stopped it before asking, and a true answer quits
      // without starting another.
      EXPECT_FALSE(f.program.timer);
    } else {
      // Asks again a minute later.
      ASSERT_TRUE(f.program.timer);
      EXPECT_EQ(f.program.timer_delay, kRestartAskEvery);
      f.program.fire_timer();
      // Firing the timer asks anew, and there is one question again because the first was
      // answered.
      EXPECT_EQ(f.program.questions.size(), 1u);
    }
  }
}

TEST(RestartWhenFree, AsksOnceAtATime) {
  Fixture f;
  f.rule.update_installed();
  f.rule.update_installed();  // the page's next update call while the first question is out
  EXPECT_EQ(f.program.questions.size(), 1u);
  f.program.answer("false");
  ASSERT_TRUE(f.program.timer);
  // A later update call asks at once, in place of the timer.
  f.rule.update_installed();
  // A call while the timer waits stops the timer and asks at once.
  EXPECT_FALSE(f.program.timer);
  EXPECT_EQ(f.program.questions.size(), 1u);
  f.program.answer("true");
  EXPECT_TRUE(f.rule.restart_wanted());
}

TEST(RestartWhenFree, QuittingMeanwhileStopsTheAsking) {
  Fixture f;
  f.rule.update_installed();
  f.rule.stop();  // "Quit" while the page is asked
  f.program.answer("true");
  EXPECT_FALSE(f.rule.restart_wanted());
  EXPECT_EQ(f.program.quits, 0);
  // The ignored answer starts no timer either, and after stop() further calls ask nothing.
  EXPECT_FALSE(f.program.timer);
  f.rule.update_installed();
  EXPECT_TRUE(f.program.questions.empty());
}

TEST(RestartWhenFree, WithoutAPageNothingIsAskedAndALaterCallTriesAgain) {
  Fixture f;
  f.program.has_page = false;
  f.rule.update_installed();
  // ask_page failed, so no timer was started; asking_ was reset, which lets the next call ask.
  EXPECT_FALSE(f.program.timer);
  f.program.has_page = true;
  f.rule.update_installed();
  EXPECT_EQ(f.program.questions.size(), 1u);
}

}  // namespace
}  // namespace zelkin::app
