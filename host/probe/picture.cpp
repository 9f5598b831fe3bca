#include "picture.hpp"

#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zelkin::probe {

Size screen_target_size(Size source) {
  const std::uint32_t width = std::max<std::uint32_t>(1, std::min(source.width, largest_screen_width));
  if (width == source.width || source.width == 0) return source;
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

void to_rgba_into(const PixelView& pixels, std::uint32_t rows, std::uint8_t* out) {
  rows = std::min(rows, pixels.height);
  const bool swap = pixels.order == ChannelOrder::bgra;
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* in = pixels.data + pixels.stride * y;
    for (std::uint32_t x = 0; x < pixels.width; ++x, in += 4, out += 4) {
      out[0] = swap ? in[2] : in[0];
      out[1] = in[1];
      out[2] = swap ? in[0] : in[2];
      out[3] = pixels.opaque || in[3] == 0 ? 255 : in[3];
    }
  }
}

Picture to_rgba(const PixelView& pixels, std::uint32_t rows) {
  rows = std::min(rows, pixels.height);
  Picture picture;
  picture.width = pixels.width;
  picture.height = rows;
  picture.rgba.resize(std::size_t{pixels.width} * rows * 4);
  to_rgba_into(pixels, rows, picture.rgba.data());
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

namespace {

// One reading of the screens, handed to `sink` screen by screen in reply order: `unchanged(size)`
// for a screen the caller already holds, `picture(pixels, target)` for one to send at `target`
// size. Returns the reading's generation (0 without a history).
template <typename Sink>
std::uint32_t read_screens(ScreenCapturer& capturer, ScreenHistory* history, std::optional<std::uint32_t> since,
                           Sink& sink) {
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
      sink.unchanged(history->sizes[i]);
      sizes.push_back(history->sizes[i]);
      continue;
    }
    const auto image = capturer.capture_monitor((*monitors)[i]);
    // A monitor that fails, or that reports no pixels (nothing to scale), is left out; later ones move up.
    if (!image || image->pixels.width == 0 || image->pixels.height == 0) {
      shifted = true;
      continue;
    }
    // Straight from the captured pixels: the full-size picture is never copied.
    const Size target = screen_target_size({image->pixels.width, image->pixels.height});
    sink.picture(image->pixels, target);
    sizes.push_back(target);
  }
  if (!history) return 0;
  history->generation = next_generation();
  history->complete = monitors && !shifted;
  history->sizes = std::move(sizes);
  return history->generation;
}

// A screen picture at its target size: unscaled when it is narrow enough, else resampled.
bool unscaled(const PixelView& pixels, Size target) { return target == Size{pixels.width, pixels.height}; }

struct PictureSink {
  ScreenReply& reply;
  void unchanged(Size size) { reply.screens.push_back({Picture{size.width, size.height, {}}, true}); }
  void picture(const PixelView& pixels, Size target) {
    reply.screens.push_back({unscaled(pixels, target) ? to_rgba(pixels, pixels.height) : resample(pixels, target), false});
  }
};

// Writes each entry where the reply's bytes hold it.
struct ByteSink {
  std::vector<std::uint8_t>& out;
  std::uint32_t count = 0;
  void unchanged(Size size) {
    put_u32(out, size.width | unchanged_flag);
    put_u32(out, size.height);
    ++count;
  }
  void picture(const PixelView& pixels, Size target) {
    put_u32(out, target.width);
    put_u32(out, target.height);
    const std::size_t at = out.size();
    out.resize(at + std::size_t{target.width} * target.height * 4);
    if (unscaled(pixels, target))
      to_rgba_into(pixels, pixels.height, out.data() + at);
    else
      resample_into(pixels, target, out.data() + at);
    ++count;
  }
};

void set_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes[at++] = static_cast<std::uint8_t>(value >> shift);
}

}  // namespace

ScreenReply capture_screens(ScreenCapturer& capturer, ScreenHistory* history, std::optional<std::uint32_t> since) {
  ScreenReply reply;
  PictureSink sink{reply};
  reply.generation = read_screens(capturer, history, since, sink);
  return reply;
}

void capture_screens_into(ScreenCapturer& capturer, ScreenHistory* history, std::optional<std::uint32_t> since,
                          std::vector<std::uint8_t>& out) {
  out.clear();
  // The generation (only in a screens reply) and the count are filled in once known.
  const std::size_t count_at = since ? 4 : 0;
  out.resize(count_at + 4);
  ByteSink sink{out};
  const std::uint32_t generation = read_screens(capturer, history, since, sink);
  if (since) set_u32(out, 0, generation);
  set_u32(out, count_at, sink.count);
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
