// What the "main" window needs of the embedded browser, apart from the browser itself: WebView2
// in the program, a fake in the tests (Wine has no WebView2 runtime). Main thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::shell::windows {

// A request the page made for one of the program's own addresses (its page files or the command
// channel), as the browser hands it over.
struct WebRequest {
  std::string method;  // "GET", "POST", …
  std::string url;     // the whole address
  // Request headers as the browser gives them (names as sent; compare them case-insensitively).
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // Whether the request comes from the top frame's document (not a sub-frame, worker or other).
  bool from_top_frame = true;
};

struct WebResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Answers a request once, possibly later (a command running on a worker), always on the main thread.
using RespondToWeb = std::function<void(WebResponse)>;
using WebRequestHandler = std::function<void(const WebRequest&, RespondToWeb)>;

struct WebEngineOptions {
  HWND parent = nullptr;
  // Persistent storage of the page (local storage, IndexedDB).
  std::wstring user_data_folder;
  // The address the page is loaded from; every request under `served_prefixes` goes to `on_request`.
  std::string entry_url;
  std::vector<std::string> served_prefixes;
  // Runs in the top frame before any of the page's scripts.
  std::string start_script;
  bool developer_tools = false;
  WebRequestHandler on_request;
  // The engine is up and the page is loading.
  std::function<void()> on_ready;
  // The engine could not be created (no runtime, a broken install); the text says why.
  std::function<void(const std::string& reason)> on_failed;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;
  // Fits the view to the parent's client area, in physical pixels.
  virtual void set_bounds(RECT bounds) = 0;
  // Lets the engine lower its work while the window is hidden; the page keeps running either way.
  virtual void set_visible(bool visible) = 0;
  // Runs `body` (the body of an async function) in the page and calls `done` once with the JSON
  // text of its result, or with std::nullopt and why not.
  virtual void call_page(const std::string& body,
                         std::function<void(std::optional<std::string> json, std::string error)> done) = 0;
  // Leaves the page so that its page-hide handlers run, then calls `done` once.
  virtual void leave_page(std::function<void()> done) = 0;
};

// Starts creating the engine inside `options.parent`; creation finishes later through `on_ready`
// or `on_failed`.
using WebEngineFactory = std::function<std::unique_ptr<WebEngine>(WebEngineOptions options)>;

}  // namespace zelkin::shell::windows
