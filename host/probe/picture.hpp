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
// The same into `out`, which holds target.width × target.height × 4 bytes.
void resample_into(const PixelView& source, Size target, std::uint8_t* out);
// `to_rgba` into `out`, which holds width × min(rows, height) × 4 bytes.
void to_rgba_into(const PixelView& pixels, std::uint32_t rows, std::uint8_t* out);

// Count, then per picture width, height and pixels; integers little-endian 32-bit.
std::vector<std::uint8_t> write_image_pack(const std::vector<Picture>& pictures);

// The pictures of a pack; a pack that ends early or is damaged yields the pictures before the
// damage. Nothing when it is shorter than its count.
std::optional<std::vector<Picture>> read_image_pack(const std::vector<std::uint8_t>& pack);

// One screen of a `screens` reply: its picture, or, when `unchanged`, only the size of the picture
// the caller already holds at this position (no pixels).
struct ScreenEntry {
  Picture picture;
  bool unchanged = false;
};

// A `screens` reply: `generation` names it, so that the next call can say which pictures its caller
// holds; 0 names nothing (the next call then gets every picture).
struct ScreenReply {
  std::uint32_t generation = 0;
  std::vector<ScreenEntry> screens;
};

// In a reply's pack, the top bit of an entry's width marks a screen sent as unchanged; widths are
// at most `largest_screen_width`, so it never collides with a real width.
constexpr std::uint32_t unchanged_flag = 0x80000000u;

// The generation, then the pack, in which unchanged screens are their flagged width and their height
// with no pixels.
std::vector<std::uint8_t> write_screen_reply(const ScreenReply& reply);

// What the last reply of a lasting capture held, for telling the next one which screens it may
// send as unchanged. Lives beside the capturer's change watch and goes with it.
struct ScreenHistory {
  std::uint32_t generation = 0;
  std::vector<Size> sizes;  // per monitor, in monitor order
  bool complete = false;    // every monitor was pictured (no one left out, so positions are monitors)
};

// The pictures of a reply made without `since` (it has no unchanged entries), in reply order.
std::vector<Picture> pictures_of(ScreenReply reply);

class ScreenCapturer;
std::vector<Picture> capture_screens(ScreenCapturer& capturer);
// A screen is sent as unchanged only when the caller holds the reply named `since` (the last one
// this history gave), nothing has moved positions since, and the capturer says the monitor did not
// change; every other screen is captured. Without a history the reply is full and names nothing.
ScreenReply capture_screens(ScreenCapturer& capturer, ScreenHistory* history, std::optional<std::uint32_t> since);
// The same reading written as bytes into `out`, whose contents are replaced and whose capacity is
// reused: each screen is resampled straight into the bytes, so a caller that keeps `out` between
// calls touches no fresh memory. With `since` the bytes are `write_screen_reply`'s, without it
// `write_image_pack`'s (the plain pack, which has no unchanged screens).
void capture_screens_into(ScreenCapturer& capturer, ScreenHistory* history, std::optional<std::uint32_t> since,
                          std::vector<std::uint8_t>& out);
std::vector<Picture> capture_window_top(ScreenCapturer& capturer, const std::string& title);

}  // namespace zelkin::probe
