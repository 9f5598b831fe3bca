// The "main" window on Windows: a top-level window that holds the page's browser. Per-monitor DPI
// aware: sizes are logical pixels scaled by the window's own DPI. Closing only hides it. Main
// thread only.
#pragma once

#include "shell/window.hpp"
#include "web_engine.hpp"

#include <windows.h>

#include <memory>
#include <string>

namespace zelkin::shell::windows {

struct MainWindowSettings {
  std::wstring title;
  // Inner (client) sizes in logical pixels, before the display's scale factor.
  int inner_width = 0;
  int inner_height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The outer size of a window of `style` whose client area is `width` × `height` logical pixels at
// `dpi`.
SIZE frame_size(int width, int height, UINT dpi, DWORD style, DWORD extended_style);

class MainWindow final : public WindowRequests {
 public:
  // Creates the window, hidden, placed by the system and sized for the DPI of the monitor it lands
  // on, then has `make_engine` start the browser inside it. Nothing, with the reason, when the
  // window cannot be created; the engine's own failure arrives later through its options.
  static std::unique_ptr<MainWindow> create(const MainWindowSettings& settings, WebEngineOptions engine_options,
                                            const WebEngineFactory& make_engine, std::string& error);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND handle() const { return window_; }
  // Nothing until the factory gave one.
  WebEngine* engine() const { return engine_.get(); }

  // Each request is posted to the window's own queue and carried out in the order made; one that
  // fails is ignored.
  void unminimize() override;
  void show() override;
  void focus() override;
  void hide() override;
  void set_above(bool on) override;

 private:
  enum class Request : WPARAM { unminimize = 1, show, focus, hide, above, not_above };

  explicit MainWindow(const MainWindowSettings& settings) : settings_(settings) {}
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void post(Request request);
  void carry_out(Request request);
  void fit_engine();
  void tell_engine_visibility(bool visible);

  MainWindowSettings settings_;
  HWND window_ = nullptr;
  std::unique_ptr<WebEngine> engine_;
};

// Makes this process per-monitor DPI aware (v2), so that the system neither stretches its windows
// nor hands it scaled coordinates. Before any window exists; false when the system refused (an
// older Windows, or awareness already set by the manifest).
bool become_per_monitor_dpi_aware();

}  // namespace zelkin::shell::windows
