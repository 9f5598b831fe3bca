#pragma once
// Window behaviour in terms of a few window requests, so the order of requests is testable
// without a display. Failed requests are the platform's to ignore.

namespace zelkin::shell {

struct WindowRequests {
  virtual ~WindowRequests() = default;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void set_above(bool on) = 0;
};

// Restore from minimised, show, and take the focus; the on-top flag is left as it is.
inline void show_main_window(WindowRequests* window) {
  if (!window) return;
  window->unminimize();
  window->show();
  window->focus();
}

// Closing only hides: the page keeps running behind the tray icon.
inline void on_close_requested(WindowRequests& window) { window.hide(); }

inline void on_top(WindowRequests& window, bool on) {
  if (on) {
    window.unminimize();
    window.show();
  }
  window.set_above(on);
}

}  // namespace zelkin::shell
