#pragma once
// The start-up hook both composition roots run once the "main" window exists (hidden, its page
// loading): the input listener, the tray icon, the first-run auto-start default, then the window
// shown unless the program was started with "--hidden". Free of platform calls.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::app {

// What the hook does, given by the platform's composition root. Called on the UI thread, in this
// order.
struct StartUpSteps {
  // Starts the input listener once; true when it runs (listener_running). May throw
  // std::system_error when the system refuses the thread.
  std::function<bool()> start_input_listener;
  // Creates the tray icon with its menu; the error text when it could not.
  std::function<std::optional<std::string>()> create_tray;
  // The first-run auto-start default.
  std::function<void()> apply_first_run_default;
  // Restores, shows and focuses the main window.
  std::function<void()> show_main_window;
};

struct StartUpOutcome {
  bool listener_running = false;
  // Set when the program cannot go on (the tray, or a thread the system refused): the caller ends
  // the program with this reason.
  std::optional<std::string> fatal;
};

// Whether the window stays hidden: some argument equals "--hidden" exactly. `arguments` are the
// command line's without the program's own name.
bool has_hidden_argument(const std::vector<std::string>& arguments);

// Runs the steps. A listener that does not start is no error; a tray that cannot be made is fatal
// and ends the hook; anything the first-run default or showing the window throws is ignored.
StartUpOutcome run_start_up_hook(const StartUpSteps& steps, const std::vector<std::string>& arguments);

}  // namespace zelkin::app
