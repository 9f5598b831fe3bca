#pragma once
// The embedded browser of the Windows program: Microsoft's WebView2, reached through
// WebView2Loader.dll beside the program (loaded at run time) and the WebView2 Runtime installed on
// the system. Main thread only; the thread must be in a single-threaded COM apartment and run a
// message loop.
#include <memory>

#include "web_engine.hpp"

namespace zelkin::shell::windows {

// Starts creating the web view inside `options.parent`. Without a usable WebView2 Runtime (none
// installed, as under Wine), `on_failed` is called later, from the message loop, with a reason
// naming what to install.
std::unique_ptr<WebEngine> create_webview2_engine(WebEngineOptions options);

}  // namespace zelkin::shell::windows
