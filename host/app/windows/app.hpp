#pragma once
// The program on Windows, from its first instruction to its exit.
#include "web_engine.hpp"

namespace zelkin::app::windows {

// Runs the program with the browser `make_engine` gives (WebView2 in the shipped program, a fake
// in its test build). Returns the process's exit status.
int run(const shell::windows::WebEngineFactory& make_engine);

}  // namespace zelkin::app::windows
