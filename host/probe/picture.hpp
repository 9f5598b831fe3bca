// Pictures of screens and windows: sizes, the resampler and the ImagePack format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe {

// 8-bit RGBA, rows top to bottom, no padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Pixels as a capture hands them over, before any copy: 4 bytes a pixel in either order, rows
// `stride` bytes apart. `opaque`: the fourth byte is unused and reads as 255.
enum class ChannelOrder { rgba, bgra };
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  ChannelOrder order = ChannelOrder::rgba;
  bool opaque = false;
};

// A captured picture: its pixels and whatever keeps them alive (shared memory, an XImage, ...).
struct CapturedImage {
  std::shared_ptr<const void> owner;
  PixelView pixels;
};

CapturedImage captured(Picture picture);

// The top `rows` rows (all when larger) as RGBA; an alpha of 0 becomes 255, since captures that
// do not keep alpha leave it empty.
Picture to_rgba(const PixelView& pixels, std::uint32_t rows);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

constexpr std::uint32_t largest_screen_width = 640;
constexpr std::uint32_t largest_strip_height = 220;

// The size a screen picture is shrunk to (unchanged when it is narrow enough).
Size screen_target_size(Size source);

// Height of the top strip kept of a window `height` pixels high.
std::uint32_t strip_height(std::uint32_t height);

// Separable triangle-filter resize: height first into 32-bit floats, then width; the filter is
// widened by the reduction ratio and its weights normalised.
Picture resample(const PixelView& source, Size target);
Picture resample(const Picture& source, Size target);

// Count, then per picture width, height and pixels; integers little-endian 32-bit.
std::vector<std::uint8_t> write_image_pack(const std::vector<Picture>& pictures);

// The pictures of a pack; a pack that ends early or is damaged yields the pictures before the
// damage. Nothing when it is shorter than its count.
std::optional<std::vector<Picture>> read_image_pack(const std::vector<std::uint8_t>& pack);

class ScreenCapturer;
std::vector<Picture> capture_screens(ScreenCapturer& capturer);
std::vector<Picture> capture_window_top(ScreenCapturer& capturer, const std::string& title);

}  // namespace zelkin::probe
