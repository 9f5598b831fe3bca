#pragma once
// The "main" window: a GTK window holding the web view that shows the page, the page's own
// origin served from the resource bundle, and the command channel. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/bridge.hpp"
#include "shell/diagnostics.hpp"
#include "shell/window.hpp"

namespace zelkin::shell {

struct MainWindowOptions {
  std::string data_dir;   // persistent web view storage (local storage, IndexedDB)
  std::string cache_dir;
  std::string csp;        // sent with every page response
  std::string web_extensions_dir;  // the page's web process extension; none when empty or missing
  bool developer_tools = false;
  GdkPixbuf* icon = nullptr;
  // Called when the page's web process cannot start at all (it ended before the page ever loaded).
  std::function<void(const std::string& reason)> on_page_failed;
};

class MainWindow final : public WindowRequests {
 public:
  // Creates the window hidden and starts loading the page at once. Nothing on failure,
  // with the reason in `error`.
  static std::unique_ptr<MainWindow> create(const MainWindowOptions& options, const bridge::Dispatcher& dispatcher,
                                            std::string& error);
  ~MainWindow() override;

  void unminimize() override;
  void show() override;
  void focus() override;
  void hide() override;
  void set_above(bool on) override;

  // Leaves the page so that its last words (a keep-alive report on page-hide) go out, then calls
  // `done` once; gives up waiting after a short while so quitting never hangs.
  void leave_page(std::function<void()> done);

  // Runs `body` (the body of an async function) in the page and calls `done` once with the text it
  // returns, or with why there is none (not text, longer than `max_bytes`, an error, or no answer
  // within `timeout_ms`). Never waits: the answer comes through the main loop.
  void call_page(const char* body, int timeout_ms, std::size_t max_bytes,
                 std::function<void(diagnostics::PageAnswer)> done);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  MainWindow(const bridge::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void serve_ipc(WebKitURISchemeRequest* request, gpointer self);
  void answer_page(WebKitURISchemeRequest* request);
  void answer_ipc(WebKitURISchemeRequest* request);
  void answer_call(WebKitURISchemeRequest* request, const std::string& name, std::string body);

  const bridge::Dispatcher& dispatcher_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string csp_;
  std::string token_;
  bool page_loaded_ = false;
  std::function<void(const std::string&)> on_page_failed_;
};

}  // namespace zelkin::shell
