/*
 * Checks the order and failure handling of run_start_up_hook, using steps that only append their
 * name to a log. The log shows which steps ran and where the hook stopped. It also checks that
 * has_hidden_argument matches only exactly.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace zelkin::app {
namespace {

struct HookRun {
  std::vector<std::string> log;
  StartUpOutcome outcome;
};

// The hook with steps that note what ran; `change` makes one of them fail.
HookRun run_with(const std::vector<std::string>& arguments, const std::function<void(StartUpSteps&, HookRun&)>& change = {}) {
  HookRun run;
  // Designated initializers in declaration order. Each default step logs and succeeds, and change
  // may replace one before the hook runs.
  StartUpSteps steps{
      .start_input_listener = [&run] { run.log.push_back("listener"); return true; },
      .create_tray = [&run]() -> std::optional<std::string> { run.log.push_back("tray"); return std::nullopt; },
      .apply_first_run_default = [&run] { run.log.push_back("first-run"); },
      .show_main_window = [&run] { run.log.push_back("show"); },
  };
  if (change) change(steps, run);
  run.outcome = run_start_up_hook(steps, arguments);
  return run;
}

TEST(StartUpHook, OnlyTheExactHiddenArgumentKeepsTheWindowHidden) {
  struct Case {
    std::vector<std::string> arguments;
    bool shown;
  };
  // Only an argument equal to --hidden in full keeps the window hidden, wherever it stands and
  // however often it appears. A different case, a single dash, an attached value, a leading space
  // or an empty argument do not count.
  const Case cases[] = {
      {{}, true},
      {{"--hidden"}, false},
      {{"--minimized", "--hidden"}, false},
      {{"--hidden", "--hidden"}, false},
      {{"--Hidden"}, true},
      {{"-hidden"}, true},
      {{"--hidden=1"}, true},
      {{" --hidden"}, true},
      {{"hidden"}, true},
      {{""}, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    HookRun run = run_with(c.arguments);
    const std::vector<std::string> expected =
        c.shown ? std::vector<std::string>{"listener", "tray", "first-run", "show"}
                : std::vector<std::string>{"listener", "tray", "first-run"};
    EXPECT_EQ(run.log, expected) << joined;
    EXPECT_FALSE(run.outcome.fatal) << joined;
    // The helper must agree with what the hook did.
    EXPECT_EQ(has_hidden_argument(c.arguments), !c.shown) << joined;
  }
}

TEST(StartUpHook, FailuresOfEachStep) {
  struct Case {
    const char* name;
    std::function<void(StartUpSteps&, HookRun&)> change;
    std::vector<std::string> log;
    const char* fatal_begins;  // nullptr: the program goes on
    bool listener_running;
  };
  // Each case replaces one step. The expected log lists the steps that ran, and it stops at a
  // fatal step.
  const Case cases[] = {
      {"a listener that does not start is no error",
       [](StartUpSteps& s, HookRun& r) { s.start_input_listener = [&r] { r.log.push_back("listener"); return false; }; },
       {"listener", "tray", "first-run", "show"}, nullptr, false},
      {"a listener thread the system refuses ends the program",
       [](StartUpSteps& s, HookRun&) {
         s.start_input_listener = []() -> bool {
           // A throwing listener logs nothing, so the log stays empty and listener_running keeps
           // its false default.
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
         };
       },
       {}, "unable to create the input listener thread: no thread", false},
      {"a tray that cannot be made ends the program before anything else",
       [](StartUpSteps& s, HookRun& r) {
         // An error text from the tray stops the hook before the first-run default and the window.
         // listener_running stays true from the first step.
         s.create_tray = [&r]() -> std::optional<std::string> { r.log.push_back("tray"); return "no tray host"; };
       },
       {"listener", "tray"}, "the tray icon could not be created: no tray host", true},
      {"a tray that throws ends the program too",
       [](StartUpSteps& s, HookRun&) {
         // A thrown std::exception counts as a tray error, and its what() text becomes the reason.
         s.create_tray = []() -> std::optional<std::string> { throw std::runtime_error("menu refused"); };
       },
       {"listener"}, "the tray icon could not be created: menu refused", true},
      {"a failing first-run default is ignored",
       [](StartUpSteps& s, HookRun&) { s.apply_first_run_default = [] { throw std::runtime_error("read-only"); }; },
       {"listener", "tray", "show"}, nullptr, true},
      {"a failing window request is ignored",
       [](StartUpSteps& s, HookRun&) { s.show_main_window = [] { throw std::runtime_error("no window"); }; },
       {"listener", "tray", "first-run"}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookRun run = run_with({}, c.change);
    EXPECT_EQ(run.log, c.log);
    // Whether the program goes on is checked apart from the text, so a missing fatal still fails
    // when a prefix is expected.
    EXPECT_EQ(run.outcome.fatal.has_value(), c.fatal_begins != nullptr);
    if (c.fatal_begins && run.outcome.fatal) {
      // rfind from position 0 can only find the prefix at the start, so a result of 0 means the
      // reason begins with it.
      EXPECT_EQ(run.outcome.fatal->rfind(c.fatal_begins, 0), 0u) << *run.outcome.fatal;
    }
    EXPECT_EQ(run.outcome.listener_running, c.listener_running);
  }
}

}  // namespace
}  // namespace zelkin::app
