/*
 * Tests the window functions without a display. A fake WindowRequests records each request's name,
 * and the test compares that log with the expected order; the log is cleared between calls so each
 * expectation sees only one call's requests.
 */
#include "shell/window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkin::shell {
namespace {

// Each request appends its own name, and set_above folds its flag into the entry so that on and
// off stay distinct.
struct Recorder : WindowRequests {
  std::vector<std::string> log;
  void unminimize() override { log.push_back("unminimize"); }
  void show() override { log.push_back("show"); }
  void focus() override { log.push_back("focus"); }
  void hide() override { log.push_back("hide"); }
  void set_above(bool on) override { log.push_back(on ? "above:on" : "above:off"); }
};

using Log = std::vector<std::string>;

TEST(WindowBehaviour, RequestsInOrder) {
  Recorder r;
  show_main_window(&r);
  EXPECT_EQ(r.log, (Log{"unminimize", "show", "focus"}));  // the on-top flag is left alone

  r.log.clear();
  on_top(r, true);
  EXPECT_EQ(r.log, (Log{"unminimize", "show", "above:on"}));  // shown, but no focus taken

  r.log.clear();
  on_top(r, false);
  EXPECT_EQ(r.log, (Log{"above:off"}));  // neither hidden nor minimised

  r.log.clear();
  on_close_requested(r);
  EXPECT_EQ(r.log, (Log{"hide"}));
}

TEST(WindowBehaviour, NoWindowIsNotAnError) { show_main_window(nullptr); }

}  // namespace
}  // namespace zelkin::shell
