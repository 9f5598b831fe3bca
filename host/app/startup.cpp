#include "app/startup.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace zelkin::app {

bool has_hidden_argument(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--hidden") != arguments.end();
}

StartUpOutcome run_start_up_hook(const StartUpSteps& steps, const std::vector<std::string>& arguments) {
  StartUpOutcome outcome;
  try {
    outcome.listener_running = steps.start_input_listener();
  } catch (const std::system_error& error) {
    outcome.fatal = std::string("unable to create the input listener thread: ") + error.what();
    return outcome;
  }
  std::optional<std::string> tray_error;
  try {
    tray_error = steps.create_tray();
  } catch (const std::exception& error) {
    tray_error = error.what();
  }
  if (tray_error) {
    outcome.fatal = "the tray icon could not be created: " + *tray_error;
    return outcome;
  }
  try {
    steps.apply_first_run_default();
  } catch (...) {
    // Starting with the computer is a convenience; the program runs without it.
  }
  if (!has_hidden_argument(arguments)) {
    try {
      steps.show_main_window();
    } catch (...) {
      // A window request that fails is ignored: the tray still opens the window.
    }
  }
  return outcome;
}

}  // namespace zelkin::app
