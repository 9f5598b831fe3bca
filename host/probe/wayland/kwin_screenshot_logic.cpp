#include "kwin_screenshot_logic.hpp"

#include <algorithm>

namespace zelkin::probe::wayland {

namespace {

struct Layout {
  ChannelOrder order;
  bool opaque;
};

// The QImage formats of 4 bytes a pixel. The 32-bit ones are words 0xAARRGGBB, so B, G, R, A in
// memory on the little-endian machines this runs on; the 8888 ones are bytes R, G, B, A. Screens
// are opaque, so premultiplied pixels are the same as straight ones there.
std::optional<Layout> layout_of(std::uint32_t format) {
  switch (format) {
    case 4: return Layout{ChannelOrder::bgra, true};    // Format_RGB32
    case 5: return Layout{ChannelOrder::bgra, false};   // Format_ARGB32
    case 6: return Layout{ChannelOrder::bgra, false};   // Format_ARGB32_Premultiplied
    case 16: return Layout{ChannelOrder::rgba, true};   // Format_RGBX8888
    case 17: return Layout{ChannelOrder::rgba, false};  // Format_RGBA8888
    case 18: return Layout{ChannelOrder::rgba, false};  // Format_RGBA8888_Premultiplied
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> kwin_picture_bytes(const KwinShotResults& results) {
  if (!results.type || *results.type != "raw" || !results.format || !results.width || !results.height ||
      !results.stride)
    return std::nullopt;
  if (!layout_of(*results.format) || *results.width == 0 || *results.height == 0) return std::nullopt;
  if (*results.stride / 4 < *results.width) return std::nullopt;
  const std::uint64_t bytes = std::uint64_t{*results.stride} * *results.height;
  if (bytes > largest_kwin_picture) return std::nullopt;
  return bytes;
}

std::optional<PixelView> kwin_picture_view(const KwinShotResults& results, const std::uint8_t* data,
                                           std::uint64_t size) {
  const auto bytes = kwin_picture_bytes(results);
  if (!bytes || !data || size != *bytes) return std::nullopt;
  const Layout layout = *layout_of(*results.format);
  return PixelView{data, *results.width, *results.height, *results.stride, layout.order, layout.opaque};
}

std::vector<KwinWindow> kwin_picture_windows(std::vector<KwinWindow> windows, std::int64_t own_pid) {
  std::erase_if(windows, [&](const KwinWindow& w) { return own_pid > 0 && w.pid == own_pid; });
  for (auto& window : windows)
    if (!window.shown) window.minimised = true;
  std::stable_sort(windows.begin(), windows.end(),
                   [](const KwinWindow& a, const KwinWindow& b) { return a.stacking > b.stacking; });
  return windows;
}

}  // namespace zelkin::probe::wayland
