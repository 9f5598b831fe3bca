/*
 * Asks the page through RestartHost whether a restart would interrupt nothing, and retries on a
 * timer until the answer lets it quit.
 */
#include "app/restart.hpp"

namespace zelkin::app {

void RestartWhenFree::update_installed() {
  if (stopped_ || asking_) return;
  host_.stop_timer();
  asking_ = true;
  // With no page there is no answer to wait for, so asking_ is cleared and only a later call asks
  // again.
  if (!host_.ask_page([this](std::optional<std::string> json) { answered(json); })) asking_ = false;
}

void RestartWhenFree::stop() {
  stopped_ = true;
  host_.stop_timer();
}

void RestartWhenFree::answered(const std::optional<std::string>& json) {
  asking_ = false;
  if (stopped_) return;
  if (json && *json == "true") {
    wanted_ = true;
    hidden_ = !host_.window_shown();
    host_.quit();
    return;
  }
  host_.start_timer(kRestartAskEvery, [this] { update_installed(); });
}

}  // namespace zelkin::app
