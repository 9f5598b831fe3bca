// Monitors by DXGI desktop duplication where the system offers it, else BitBlt from the screen;
// windows by PrintWindow with full content (also where other windows cover them).
#include "windows_platform.hpp"

#include "desktop_duplication.hpp"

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
  if (auto duplicated = duplicate_monitor(monitors_[monitor].handle)) return duplicated;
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
  return new_canvas_picture(
      area.right - area.left, area.bottom - area.top,
      [](HDC target, LONG, LONG, void* context) {
        // The window draws itself into our bitmap, frame and all, also where it is covered.
        return PrintWindow(static_cast<HWND>(context), target, PW_RENDERFULLCONTENT) != FALSE;
      },
      handle);
}

}  // namespace zelkin::probe::windows
