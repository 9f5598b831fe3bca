/*
 * Builds the main top-level window and keeps the browser inside it sized and shown to match.
 * create registers the class once, makes the window hidden, sizes it for its monitor's DPI and
 * only then starts the engine as its child. The window procedure finds the object through
 * GWLP_USERDATA, which is set on WM_NCCREATE and cleared in the destructor. Public requests are
 * posted to the window's queue and carried out by handle on the window's thread, in the order
 * made. Size, DPI and show messages keep the engine's bounds and visibility in step with the
 * window.
 */
#include "main_window.hpp"

#include "tray_menu.hpp"

namespace zelkin::shell::windows {

namespace {

constexpr const wchar_t* window_class = L"ZelkInMainWindow";
constexpr UINT request_message = WM_APP + 0x20;
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;
constexpr DWORD window_extended_style = 0;

// GetDpiForWindow gives 0 for a handle it cannot use; 96 (USER_DEFAULT_SCREEN_DPI) then stands in,
// so sizes come out unscaled rather than zero.
UINT dpi_of(HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  return dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi;
}

bool register_class(HINSTANCE instance, WNDPROC procedure) {
  // The static makes the lambda run once per process: later calls reuse the first result, so a
  // failed registration is not retried, and the first call's instance and procedure are the ones
  // registered.
  static const bool registered = [instance, procedure] {
    WNDCLASSEXW definition{};
    definition.cbSize = sizeof definition;
    definition.style = CS_HREDRAW | CS_VREDRAW;
    definition.lpfnWndProc = procedure;
    definition.hInstance = instance;
    definition.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    definition.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    definition.lpszClassName = window_class;
    // The program icon, at the sizes the title bar and the taskbar ask for; without it the
    // system's default icon stands in.
    definition.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(program_icon_resource), IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    definition.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(program_icon_resource), IMAGE_ICON,
                                                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    return RegisterClassExW(&definition) != 0;
  }();
  return registered;
}

}  // namespace

// Logical pixels are scaled by dpi/96 first, then the frame for that DPI is added around them: 800
// × 600 at 144 DPI gives a 1200 × 900 client rectangle, and the result is that plus borders and
// caption.
SIZE frame_size(int width, int height, UINT dpi, DWORD style, DWORD extended_style) {
  RECT frame{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
             MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, extended_style, dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

bool become_per_monitor_dpi_aware() {
  return SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != FALSE;
}

std::unique_ptr<MainWindow> MainWindow::create(const MainWindowSettings& settings, WebEngineOptions engine_options,
                                               const WebEngineFactory& make_engine, std::string& error) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!register_class(instance, &MainWindow::procedure)) {
    error = "the main window's class cannot be registered";
    return nullptr;
  }
  // The object is passed as the creation parameter so procedure can attach it on WM_NCCREATE,
  // before CreateWindowExW returns; window_ is thus already set for messages sent during creation.
  std::unique_ptr<MainWindow> made(new MainWindow(settings));
  // Placed by the system, hidden; the size follows once the window knows its monitor's DPI.
  made->window_ = CreateWindowExW(window_extended_style, window_class, settings.title.c_str(), window_style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  instance, made.get());
  // On each early return `made` is destroyed, and its destructor takes down whatever window was
  // already made.
  if (!made->window_) {
    error = "the main window cannot be created (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  const SIZE size = frame_size(settings.inner_width, settings.inner_height, dpi_of(made->window_), window_style,
                               window_extended_style);
  SetWindowPos(made->window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // An empty factory and one that returns nothing both end in the error below.
  if (make_engine) {
    engine_options.parent = made->window_;
    made->engine_ = make_engine(std::move(engine_options));
  }
  if (!made->engine_) {
    error = "the web view could not be created";
    return nullptr;
  }
  // The browser fills the client area but starts hidden, matching the still hidden window;
  // WM_SHOWWINDOW makes it visible later.
  made->fit_engine();
  made->engine_->set_visible(false);
  return made;
}

MainWindow::~MainWindow() {
  // The browser goes while its parent still exists.
  engine_.reset();
  if (window_) {
    // Clearing the pointer first sends the messages DestroyWindow produces to DefWindowProcW, not
    // to this half-destroyed object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void MainWindow::unminimize() { post(Request::unminimize); }
void MainWindow::show() { post(Request::show); }
void MainWindow::focus() { post(Request::focus); }
void MainWindow::hide() { post(Request::hide); }
void MainWindow::set_above(bool on) { post(on ? Request::above : Request::not_above); }

// Returns without waiting, and the result of PostMessageW is dropped; a caller on the window's
// thread sees the change only after control returns to the message loop.
void MainWindow::post(Request request) {
  PostMessageW(window_, request_message, static_cast<WPARAM>(request), 0);
}

// Runs on the window's thread when the posted message is taken from the queue; a wparam outside
// Request matches no case and does nothing.
void MainWindow::carry_out(Request request) {
  switch (request) {
    case Request::unminimize:
      // Back to its size before minimising, without taking the focus: the caller asks for that
      // separately when it wants it.
      if (IsIconic(window_)) ShowWindow(window_, SW_SHOWNOACTIVATE);
      break;
    case Request::show:
      ShowWindow(window_, SW_SHOWNA);
      break;
    case Request::focus:
      // A minimised window is not raised or focused; since requests run in order, unminimize
      // followed by focus restores it first and then focuses it.
      if (IsIconic(window_)) break;
      BringWindowToTop(window_);
      SetForegroundWindow(window_);
      SetFocus(window_);
      break;
    case Request::hide:
      ShowWindow(window_, SW_HIDE);
      break;
    case Request::above:
    case Request::not_above:
      // Only the topmost flag changes: position, size and activation are left as they are.
      SetWindowPos(window_, request == Request::above ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      break;
  }
}

void MainWindow::fit_engine() {
  if (!engine_) return;
  RECT client{};
  if (GetClientRect(window_, &client)) engine_->set_bounds(client);
}

void MainWindow::tell_engine_visibility(bool visible) {
  if (engine_) engine_->set_visible(visible);
}

// Messages before WM_NCCREATE, or after the destructor cleared the pointer, find no object and go
// to DefWindowProcW.
LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  try {
    return self->handle(message, wparam, lparam);
  } catch (...) {
    // Nothing may unwind through the system's frames; a failed request is ignored anyway.
    return 0;
  }
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case request_message:
      carry_out(static_cast<Request>(wparam));
      return 0;
    case WM_CLOSE:
      // The close button, Alt+F4 and the taskbar's close: the page keeps running behind the tray.
      on_close_requested(*this);
      // Returning here without DefWindowProcW keeps the window from being destroyed.
      return 0;
    // The least outer size is recomputed at the current DPI each time: a 400 × 300 minimum at 192
    // DPI allows no client area smaller than 800 × 600.
    case WM_GETMINMAXINFO: {
      const SIZE least =
          frame_size(settings_.min_width, settings_.min_height, dpi_of(window_), window_style, window_extended_style);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = {least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale, or the scale changed: the system's suggestion keeps
      // the logical size.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      fit_engine();
      return 0;
    }
    case WM_SIZE:
      // Minimising hides the browser; any other size change refits it and shows it only if the
      // window itself is visible, since WM_SIZE also arrives while hidden, as after create's
      // SetWindowPos.
      if (wparam == SIZE_MINIMIZED) {
        tell_engine_visibility(false);
      } else {
        fit_engine();
        tell_engine_visibility(IsWindowVisible(window_) != FALSE);
      }
      return 0;
    case WM_SHOWWINDOW:
      // Shown and not minimised makes the browser visible; the message still goes on to
      // DefWindowProcW afterwards.
      tell_engine_visibility(wparam != FALSE && !IsIconic(window_));
      break;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace zelkin::shell::windows
