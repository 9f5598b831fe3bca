#include "picture.hpp"

#include "platform.hpp"

#include <algorithm>
#include <atomic>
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

std::vector<std::uint8_t> write_screen_reply(const ScreenReply& reply) {
  std::size_t length = 8;
  for (const auto& screen : reply.screens) length += 8 + (screen.unchanged ? 0 : screen.picture.rgba.size());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(length);
  put_u32(bytes, reply.generation);
  put_u32(bytes, static_cast<std::uint32_t>(reply.screens.size()));
  for (const auto& screen : reply.screens) {
    put_u32(bytes, screen.unchanged ? screen.picture.width | unchanged_flag : screen.picture.width);
    put_u32(bytes, screen.picture.height);
    if (!screen.unchanged) bytes.insert(bytes.end(), screen.picture.rgba.begin(), screen.picture.rgba.end());
  }
  return bytes;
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

namespace {

// Process-wide, so that a reply of one lasting capture is never mistaken for one of another.
std::uint32_t next_generation() {
  static std::atomic<std::uint32_t> last{0};
  std::uint32_t generation = last.fetch_add(1, std::memory_order_relaxed) + 1;
  if (generation == 0) generation = last.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 names nothing
  return generation;
}

}  // namespace

ScreenReply capture_screens(ScreenCapturer& capturer, ScreenHistory* history, std::optional<std::uint32_t> since) {
  ScreenReply reply;
  const auto monitors = capturer.monitors();
  // Asked at every reading, before capturing, so that what it tells next time counts from here.
  const auto changed = monitors ? capturer.changed_monitors() : std::nullopt;
  const bool may_reuse = history && since && *since != 0 && *since == history->generation && history->complete &&
                         changed && changed->size() == monitors->size() && history->sizes.size() == monitors->size();
  std::vector<Size> sizes;
  // Once a monitor is left out, later screens move up a position: from there on only real pictures.
  bool shifted = false;
  for (std::size_t i = 0; monitors && i < monitors->size(); ++i) {
    if (may_reuse && !shifted && !(*changed)[i]) {
      const Size size = history->sizes[i];
      reply.screens.push_back({Picture{size.width, size.height, {}}, true});
      sizes.push_back(size);
      continue;
    }
    const auto image = capturer.capture_monitor((*monitors)[i]);
    if (!image) {  // a monitor that fails is left out; later ones move up
      shifted = true;
      continue;
    }
    const PixelView& pixels = image->pixels;
    const Size source{pixels.width, pixels.height};
    const Size target = screen_target_size(source);
    // Straight from the captured pixels: the full-size picture is never copied.
    reply.screens.push_back({target == source ? to_rgba(pixels, pixels.height) : resample(pixels, target), false});
    sizes.push_back({reply.screens.back().picture.width, reply.screens.back().picture.height});
  }
  if (history) {
    reply.generation = history->generation = next_generation();
    history->complete = monitors && !shifted;
    history->sizes = std::move(sizes);
  }
  return reply;
}

std::vector<Picture> pictures_of(ScreenReply reply) {
  std::vector<Picture> pictures;
  for (auto& screen : reply.screens) pictures.push_back(std::move(screen.picture));
  return pictures;
}

std::vector<Picture> capture_screens(ScreenCapturer& capturer) {
  return pictures_of(capture_screens(capturer, nullptr, std::nullopt));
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
