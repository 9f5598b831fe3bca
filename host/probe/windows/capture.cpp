// Monitors by DXGI desktop duplication where the system offers it, else BitBlt from the screen;
// windows by PrintWindow with full content (also where other windows cover them).
#include "windows_platform.hpp"

#include "desktop_duplication.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace zelkin::probe::windows {

namespace {

// A top-down 32-bit device-independent bitmap selected into a memory DC.
class Canvas {
 public:
  Canvas(std::uint32_t width, std::uint32_t height) {
    dc_ = CreateCompatibleDC(nullptr);
    if (!dc_) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (bitmap_) previous_ = SelectObject(dc_, bitmap_);
    width_ = width;
    height_ = height;
  }
  ~Canvas() {
    if (previous_) SelectObject(dc_, previous_);
    if (bitmap_) DeleteObject(bitmap_);
    if (dc_) DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  bool ready() const { return bits_ != nullptr; }
  HDC dc() const { return dc_; }

  // The pixels as BGRA; GDI leaves the fourth byte empty.
  CapturedImage picture(std::shared_ptr<Canvas> self) const {
    GdiFlush();
    PixelView view{static_cast<const std::uint8_t*>(bits_), width_, height_, std::size_t{width_} * 4,
                   ChannelOrder::bgra, true};
    return {std::move(self), view};
  }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

std::optional<CapturedImage> new_canvas_picture(LONG width, LONG height,
                                                 bool (*draw)(HDC target, LONG width, LONG height, void* context),
                                                 void* context) {
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768) return std::nullopt;
  auto canvas = std::make_shared<Canvas>(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!canvas->ready() || !draw(canvas->dc(), width, height, context)) return std::nullopt;
  return canvas->picture(canvas);
}

constexpr UINT answer_limit_ms = 500;
constexpr auto print_limit = std::chrono::milliseconds(2000);

// Windows whose drawing has not come back yet: not asked again until it has, so a hung program
// holds at most one thread per window.
std::mutex printing_mutex;
std::set<HWND> printing;

// The window draws itself into the canvas, frame and all, also where it is covered. False when it
// failed or did not finish within `print_limit`; the drawing thread then finishes on its own and
// drops its share of the canvas.
bool print_within_limit(HWND window, const std::shared_ptr<Canvas>& canvas) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool printed = false;
  };
  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(printing_mutex);
    if (!printing.insert(window).second) return false;
  }
  try {
    std::thread([window, canvas, outcome] {
      const bool printed = PrintWindow(window, canvas->dc(), PW_RENDERFULLCONTENT) != FALSE;
      GdiFlush();
      {
        std::lock_guard lock(printing_mutex);
        printing.erase(window);
      }
      std::lock_guard lock(outcome->mutex);
      outcome->printed = printed;
      outcome->done = true;
      outcome->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(printing_mutex);
    printing.erase(window);
    return false;
  }
  std::unique_lock lock(outcome->mutex);
  return outcome->finished.wait_for(lock, print_limit, [&] { return outcome->done; }) && outcome->printed;
}

template <typename Monitor>
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT area, LPARAM context) {
  reinterpret_cast<std::vector<Monitor>*>(context)->push_back({monitor, *area});
  return TRUE;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> GdiScreenCapturer::monitors() {
  monitors_.clear();
  // The system's monitor order; each monitor's area in virtual-screen coordinates.
  if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor<Monitor>, reinterpret_cast<LPARAM>(&monitors_)))
    return std::nullopt;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < monitors_.size(); ++i) ids.push_back(i);
  return ids;
}

std::optional<CapturedImage> GdiScreenCapturer::capture_monitor(std::uint32_t monitor) {
  if (monitor >= monitors_.size()) return std::nullopt;
  if (duplications_) {
    if (auto duplicated = duplications_->picture(monitors_[monitor].handle)) return duplicated;
  }
  RECT area = monitors_[monitor].area;
  return new_canvas_picture(
      area.right - area.left, area.bottom - area.top,
      [](HDC target, LONG width, LONG height, void* context) {
        const RECT& from = *static_cast<RECT*>(context);
        HDC screen = GetDC(nullptr);
        if (!screen) return false;
        const bool copied = BitBlt(target, 0, 0, width, height, screen, from.left, from.top, SRCCOPY | CAPTUREBLT);
        ReleaseDC(nullptr, screen);
        return copied;
      },
      &area);
}

std::optional<std::vector<bool>> GdiScreenCapturer::changed_monitors() {
  if (!duplications_) return std::nullopt;
  std::vector<HMONITOR> handles;
  for (const auto& monitor : monitors_) handles.push_back(monitor.handle);
  return duplications_->look(handles);
}

std::optional<std::vector<ScreenCapturer::Window>> GdiScreenCapturer::windows() {
  const auto listed = desktop_windows(leave_out_pid_);
  if (!listed) return std::nullopt;
  std::vector<Window> windows;
  windows.reserve(listed->size());
  for (HWND window : *listed) windows.push_back({window_id(window)});
  return windows;
}

std::optional<std::string> GdiScreenCapturer::window_title(const Window& window) {
  HWND handle = window_handle(window.id);
  if (!IsWindow(handle)) return std::nullopt;
  return windows::window_title(handle);
}

std::optional<bool> GdiScreenCapturer::window_minimised(const Window& window) {
  HWND handle = window_handle(window.id);
  if (!IsWindow(handle)) return std::nullopt;
  return IsIconic(handle) != FALSE;
}

std::optional<CapturedImage> GdiScreenCapturer::capture_window(const Window& window) {
  HWND handle = window_handle(window.id);
  RECT area{};
  if (!GetWindowRect(handle, &area)) return std::nullopt;
  const LONG width = area.right - area.left;
  const LONG height = area.bottom - area.top;
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768) return std::nullopt;
  // PrintWindow waits for the window's program to draw: a program that does not take its messages
  // would hold the worker for as long as it hangs. One known to hang is not asked at all; one that
  // does not answer a no-op message soon is not either.
  if (IsHungAppWindow(handle)) return std::nullopt;
  DWORD_PTR ignored = 0;
  if (!SendMessageTimeoutW(handle, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK | SMTO_ERRORONEXIT,
                           answer_limit_ms, &ignored))
    return std::nullopt;
  auto canvas = std::make_shared<Canvas>(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!canvas->ready()) return std::nullopt;
  // It may still hang while drawing: the drawing runs on a thread of its own, waited for a while.
  // A window of this very thread draws right here (a thread of its own would wait for this one).
  if (GetWindowThreadProcessId(handle, nullptr) == GetCurrentThreadId()) {
    if (!PrintWindow(handle, canvas->dc(), PW_RENDERFULLCONTENT)) return std::nullopt;
  } else if (!print_within_limit(handle, canvas)) {
    return std::nullopt;
  }
  return canvas->picture(canvas);
}

}  // namespace zelkin::probe::windows
