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

Picture top_rows(const Picture& source, std::uint32_t rows) {
  rows = std::min(rows, source.height);
  Picture strip;
  strip.width = source.width;
  strip.height = rows;
  const std::size_t bytes = std::size_t{source.width} * rows * 4;
  strip.rgba.assign(source.rgba.begin(), source.rgba.begin() + static_cast<std::ptrdiff_t>(bytes));
  return strip;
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
    auto picture = capturer.capture_monitor(monitor);
    if (!picture) continue;  // a monitor that fails is left out; later ones move up
    const Size source{picture->width, picture->height};
    const Size target = screen_target_size(source);
    if (target == source)
      pictures.push_back(std::move(*picture));
    else
      pictures.push_back(resample(*picture, target));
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
    auto picture = capturer.capture_window(window);
    if (!picture) return {};
    return {top_rows(*picture, strip_height(picture->height))};
  }
  return {};
}

}  // namespace zelkin::probe
