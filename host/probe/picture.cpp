#include "picture.hpp"

#include "platform.hpp"

#include <algorithm>
#include <cstring>

namespace zelkin::probe {

Size screen_target_size(Size source) {
  const std::uint32_t width = std::max<std::uint32_t>(1, std::min(source.width, largest_screen_width));
  if (width == source.width) return source;
  const auto height = static_cast<std::uint32_t>(std::uint64_t{width} * source.height / source.width);
  return {width, std::max<std::uint32_t>(1, height)};
}

std::uint32_t strip_height(std::uint32_t height) {
  const std::uint32_t strip = height >= 5 ? std::min(height / 5, largest_strip_height) : 1;
  return std::min(strip, height);
}

CapturedImage captured(Picture picture) {
  auto owner = std::make_shared<Picture>(std::move(picture));
  PixelView pixels{owner->rgba.data(), owner->width, owner->height, std::size_t{owner->width} * 4,
                   ChannelOrder::rgba, false};
  return {std::move(owner), pixels};
}

Picture to_rgba(const PixelView& pixels, std::uint32_t rows) {
  rows = std::min(rows, pixels.height);
  Picture picture;
  picture.width = pixels.width;
  picture.height = rows;
  picture.rgba.resize(std::size_t{pixels.width} * rows * 4);
  const bool swap = pixels.order == ChannelOrder::bgra;
  std::uint8_t* out = picture.rgba.data();
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* in = pixels.data + pixels.stride * y;
    for (std::uint32_t x = 0; x < pixels.width; ++x, in += 4, out += 4) {
      out[0] = swap ? in[2] : in[0];
      out[1] = in[1];
      out[2] = swap ? in[0] : in[2];
      out[3] = pixels.opaque || in[3] == 0 ? 255 : in[3];
    }
  }
  return picture;
}

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::vector<std::uint8_t> write_image_pack(const std::vector<Picture>& pictures) {
  std::size_t length = 4;
  for (const auto& picture : pictures) length += 8 + picture.rgba.size();
  std::vector<std::uint8_t> pack;
  pack.reserve(length);
  put_u32(pack, static_cast<std::uint32_t>(pictures.size()));
  for (const auto& picture : pictures) {
    put_u32(pack, picture.width);
    put_u32(pack, picture.height);
    pack.insert(pack.end(), picture.rgba.begin(), picture.rgba.end());
  }
  return pack;
}

namespace {

std::uint32_t get_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

std::optional<std::vector<Picture>> read_image_pack(const std::vector<std::uint8_t>& pack) {
  if (pack.size() < 4) return std::nullopt;
  const std::uint32_t count = get_u32(pack, 0);
  std::size_t at = 4;
  std::vector<Picture> pictures;
  while (pictures.size() < count) {
    if (pack.size() - at < 8) break;
    Picture picture;
    picture.width = get_u32(pack, at);
    picture.height = get_u32(pack, at + 4);
    at += 8;
    const std::uint64_t bytes = std::uint64_t{picture.width} * picture.height * 4;
    if (picture.width == 0 || picture.height == 0 || bytes > pack.size() - at) break;
    picture.rgba.assign(pack.begin() + static_cast<std::ptrdiff_t>(at),
                        pack.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    at += bytes;
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

std::vector<Picture> capture_screens(ScreenCapturer& capturer) {
  std::vector<Picture> pictures;
  const auto monitors = capturer.monitors();
  if (!monitors) return pictures;
  for (const auto monitor : *monitors) {
    const auto image = capturer.capture_monitor(monitor);
    if (!image) continue;  // a monitor that fails is left out; later ones move up
    const PixelView& pixels = image->pixels;
    const Size source{pixels.width, pixels.height};
    const Size target = screen_target_size(source);
    // Straight from the captured pixels: the full-size picture is never copied.
    if (target == source)
      pictures.push_back(to_rgba(pixels, pixels.height));
    else
      pictures.push_back(resample(pixels, target));
  }
  return pictures;
}

std::vector<Picture> capture_window_top(ScreenCapturer& capturer, const std::string& title) {
  const auto windows = capturer.windows();
  if (!windows) return {};
  for (const auto& window : *windows) {
    const auto window_title = capturer.window_title(window);
    if (!window_title || *window_title != title) continue;
    const auto minimised = capturer.window_minimised(window);
    if (!minimised || *minimised) continue;
    // The first match is the only one tried, even when its capture fails.
    const auto image = capturer.capture_window(window);
    if (!image) return {};
    return {to_rgba(image->pixels, strip_height(image->pixels.height))};
  }
  return {};
}

}  // namespace zelkin::probe
