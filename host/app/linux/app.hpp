#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace zelkin::shell {
class MainWindow;
}

namespace zelkin::app {

// Extra start-up work, for the test build only (a control socket); the shipped program passes none.
struct StartupExtras {
  std::function<void(shell::MainWindow&)> after_window;
  // Makes `computer` and `window_top` slow, to test quitting while one runs.
  std::chrono::milliseconds reading_delay{0};
  // A program run from its build folder never registers itself to start at sign-in; the tests,
  // which run it with a temporary XDG_CONFIG_HOME, let it.
  bool autostart_from_build_tree = false;
  // Update settings in place of the compiled-in ones, and a certificate trusted besides the
  // system's; only the test build sets them.
  std::string update_endpoint;
  std::string update_public_key;
  std::string update_ca_file;
  // The version the program says it is, in place of the compiled-in one.
  std::string version;
};

// Runs the program: start-up, single instance, event loop. Returns the process's exit status.
int run(int argc, char** argv, const StartupExtras& extras = {});

}  // namespace zelkin::app
