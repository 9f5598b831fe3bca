#pragma once
#include <functional>

namespace zelkin::shell {
class MainWindow;
}

namespace zelkin::app {

// Extra start-up work, for the test build only (a control socket); the shipped program passes none.
struct StartupExtras {
  std::function<void(shell::MainWindow&)> after_window;
};

// Runs the program: start-up, single instance, event loop. Returns the process's exit status.
int run(int argc, char** argv, const StartupExtras& extras = {});

}  // namespace zelkin::app
