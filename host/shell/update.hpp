#pragma once
// What one `update_now` call came to, and what the calls share with the program's quitting.
#include <atomic>
#include <string>
#include <vector>

namespace zelkin::shell {

struct UpdateOutcome {
  enum class Kind { NoUpdate, Installed, Failed };
  Kind kind = Kind::NoUpdate;
  std::string error;  // for Failed: the text the page gets
  // For NoUpdate: the version offered when it is older than the running one, refused as a downgrade.
  std::string older_offer;

  static UpdateOutcome failed(std::string text) { return {Kind::Failed, std::move(text), {}}; }
};

// One update at a time (a second call is refused while one downloads), and a way to stop it: the
// program's quitting cancels a download at its next progress report and any switch not yet made.
class UpdateControl {
 public:
  bool begin() { return !busy_.exchange(true); }
  void finish() { busy_ = false; }
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancelled_{false};
};

// The arguments (without the program's own name) a restarted program gets: those it was started
// with, with "--hidden" exactly when its window is hidden now.
std::vector<std::string> restart_arguments(const std::vector<std::string>& started_with, bool window_hidden);

}  // namespace zelkin::shell
