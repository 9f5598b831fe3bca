#pragma once
#include <chrono>
#include <functional>

namespace zelkin::shell {
class MainWindow;
}

namespace zelkin::app {

// Extra start-up work, for the test build only (a control socket); the shipped program passes none.
struct StartupExtras {
  std::function<void(shell::MainWindow&)> after_window;
  // Makes `computer` and `window_top` slow, to test quitting while one runs.
  std::chrono::milliseconds reading_delay{0};
};

// Runs the program: start-up, single instance, event loop. Returns the process's exit status.
int run(int argc, char** argv, const StartupExtras& extras = {});

}  // namespace zelkin::app
