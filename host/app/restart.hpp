#pragma once
// Restarting into an installed update only when the page allows it: a restart in the middle of a
// zelk in would interrupt it. The rule is portable; each composition root gives it the page, a
// timer, the window's state and the way out. UI thread only.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zelkin::app {

// The page's answer: true when no zelk in runs (or could, unheard), so a restart interrupts nothing.
inline constexpr const char* kMayRestartQuery =
    "return typeof zelkinMayRestart === 'function' ? zelkinMayRestart() : null;";
// How often an installed update asks the page again.
inline constexpr std::chrono::seconds kRestartAskEvery{60};
// The longest answer worth reading ("true", "false" or "null").
inline constexpr std::size_t kMayRestartAnswerBytes = 64;

// What the rule needs of the running program.
class RestartHost {
 public:
  virtual ~RestartHost() = default;
  // Runs kMayRestartQuery in the page; `answer` runs later, once, on the UI thread with the JSON
  // text of the result, or nothing when there was none (an error, a time-out). False when there is
  // no page to ask (then `answer` never runs).
  virtual bool ask_page(std::function<void(std::optional<std::string> json)> answer) = 0;
  // One timer: `fire` runs once on the UI thread after `delay`; starting it again replaces it.
  virtual void start_timer(std::chrono::seconds delay, std::function<void()> fire) = 0;
  virtual void stop_timer() = 0;
  virtual bool window_shown() = 0;
  // Ends the program the way "Quit" does; it calls stop() on the way.
  virtual void quit() = 0;
};

class RestartWhenFree {
 public:
  // `host` must outlive this.
  explicit RestartWhenFree(RestartHost& host) : host_(host) {}

  // An update was installed: asks the page now, and again every kRestartAskEvery until it allows
  // the restart (or at the next call of this, which asks at once). Then notes the window's state
  // and quits. Nothing while an answer is awaited or after stop().
  void update_installed();
  // The program is ending: no more asking; an answer still awaited is ignored.
  void stop();

  // After the event loop: whether to start the new version, and with its window hidden.
  bool restart_wanted() const { return wanted_; }
  bool restart_hidden() const { return hidden_; }

 private:
  void answered(const std::optional<std::string>& json);

  RestartHost& host_;
  bool asking_ = false;
  bool stopped_ = false;
  bool wanted_ = false;
  bool hidden_ = false;
};

}  // namespace zelkin::app
