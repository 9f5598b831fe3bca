// A browser stand-in for the window's tests and the program's test build: Wine has no WebView2
// runtime. It notes what the window tells it and reports itself ready once the loop runs.
#pragma once

#include "web_engine.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace zelkin::shell::windows::testing {

struct FakeEngineLog {
  std::vector<RECT> bounds;
  std::vector<bool> visible;
  int pages_left = 0;
  WebEngineOptions options;
  // The page's answers to the program's questions; none unless set.
  std::function<std::optional<std::string>(const std::string& body)> page;
};

class FakeWebEngine final : public WebEngine {
 public:
  explicit FakeWebEngine(std::shared_ptr<FakeEngineLog> log) : log_(std::move(log)) {}
  void set_bounds(RECT bounds) override { log_->bounds.push_back(bounds); }
  void set_visible(bool visible) override { log_->visible.push_back(visible); }
  void call_page(const std::string& body, std::function<void(std::optional<std::string>, std::string)> done) override {
    if (log_->page)
      if (auto json = log_->page(body)) return done(std::move(json), "");
    done(std::nullopt, "no page in the fake browser");
  }
  void leave_page(std::function<void()> done) override {
    ++log_->pages_left;
    done();
  }

 private:
  std::shared_ptr<FakeEngineLog> log_;
};

// A factory of fake engines that all note into `log`. Like the real one, it reports ready from the
// message loop, never from inside the factory.
inline WebEngineFactory fake_engine_factory(std::shared_ptr<FakeEngineLog> log) {
  return [log](WebEngineOptions options) -> std::unique_ptr<WebEngine> {
    log->options = options;
    if (options.on_ready) {
      // A thread message would be lost inside a modal loop; a timer on the parent is not.
      static std::function<void()> pending;
      pending = options.on_ready;
      SetTimer(options.parent, 0x5A4B, 0, [](HWND window, UINT, UINT_PTR id, DWORD) {
        KillTimer(window, id);
        auto ready = std::move(pending);
        pending = nullptr;
        try {
          if (ready) ready();
        } catch (...) {
        }
      });
    }
    return std::make_unique<FakeWebEngine>(log);
  };
}

}  // namespace zelkin::shell::windows::testing
