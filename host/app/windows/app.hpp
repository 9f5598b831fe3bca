#pragma once
// The program on Windows, from its first instruction to its exit.
#include "web_engine.hpp"

#include <string>

namespace zelkin::app::windows {

// Settings only the test build gives: updates from the tests' own HTTPS server, signing key and
// certificate in place of the compiled-in ones. The shipped program passes none.
struct TestSettings {
  std::string update_endpoint;
  std::string update_public_key;
  std::string update_ca_file;
};

// Runs the program with the browser `make_engine` gives (WebView2 in the shipped program, a fake
// in its test build). Returns the process's exit status.
int run(const shell::windows::WebEngineFactory& make_engine, const TestSettings& test_settings = {});

}  // namespace zelkin::app::windows
