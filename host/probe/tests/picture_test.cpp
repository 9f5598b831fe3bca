#include "picture.hpp"
#include "platform.hpp"
#include "resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

namespace zelkin::probe {
namespace {

TEST(ScreenTargetSize, Table) {
  const struct {
    Size source, expected;
  } cases[] = {
      {{2560, 1440}, {640, 360}},
      {{1920, 1080}, {640, 360}},
      {{3440, 1440}, {640, 267}},  // 267.9 rounds down
      {{640, 480}, {640, 480}},    // narrow enough: unchanged
      {{320, 200}, {320, 200}},
      {{3000, 2}, {640, 1}},       // 0.43 is raised to 1
      {{641, 1}, {640, 1}},
      {{0, 800}, {0, 800}},        // no pixels: nothing to scale (and no division by zero)
  };
  for (const auto& c : cases)
    EXPECT_EQ(screen_target_size(c.source), c.expected) << c.source.width << "x" << c.source.height;
}

TEST(StripHeight, Table) {
  const struct {
    std::uint32_t height, expected;
  } cases[] = {{800, 160}, {1200, 220}, {1100, 220}, {1099, 219}, {4, 1}, {5, 1}, {1, 1}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(strip_height(c.height), c.expected) << c.height;
}

Picture noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // Smooth gradients with noise on top, so both flat and busy areas are covered.
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        const int base = static_cast<int>((x * (c + 1) * 255) / std::max<std::uint32_t>(width, 1) + y) % 256;
        const int jitter = static_cast<int>(random() % 64) - 32;
        // Alpha never 0: a capture's empty alpha means opaque and would be raised to 255.
        picture.rgba[(std::size_t{y} * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(base + jitter, c == 3 ? 1 : 0, 255));
      }
  return picture;
}

// The filter written the plain way: every source index near the centre, weights computed and
// normalised on the spot, float intermediate.
std::vector<float> reference_pass(const std::vector<float>& in, std::uint32_t count_in, std::uint32_t count_out,
                                  std::uint32_t lines, bool along_rows) {
  const double ratio = double(count_in) / count_out;
  const double widen = std::max(1.0, ratio);
  std::vector<float> out;
  const std::uint32_t out_width = along_rows ? lines : count_out;
  const std::uint32_t in_width = along_rows ? lines : count_in;
  out.assign(std::size_t{lines} * count_out * 4, 0.0f);
  for (std::uint32_t o = 0; o < count_out; ++o) {
    const double centre = (o + 0.5) * ratio;
    std::vector<std::pair<std::uint32_t, double>> weights;
    double total = 0;
    for (std::int64_t j = std::int64_t(centre - widen) - 2; j <= std::int64_t(centre + widen) + 2; ++j) {
      if (j < 0 || j >= count_in) continue;
      const double d = std::fabs((j + 0.5 - centre) / widen);
      if (d >= 1) continue;
      weights.push_back({std::uint32_t(j), 1 - d});
      total += 1 - d;
    }
    for (std::uint32_t l = 0; l < lines; ++l)
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (const auto& [j, w] : weights) {
          const std::size_t at = along_rows ? (std::size_t{j} * in_width + l) * 4 + c : (std::size_t{l} * in_width + j) * 4 + c;
          sum += float(w / total) * in[at];
        }
        const std::size_t to = along_rows ? (std::size_t{o} * out_width + l) * 4 + c : (std::size_t{l} * out_width + o) * 4 + c;
        out[to] = sum;
      }
  }
  return out;
}

TEST(Resample, MatchesPlainReferenceWithinOne) {
  const struct {
    Size source, target;
  } cases[] = {
      {{300, 200}, {97, 64}},
      {{1281, 721}, {640, 360}},
      {{3000, 2}, {640, 1}},
      {{700, 10}, {640, 9}},
      {{64, 64}, {64, 64}},  // same size: identity
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    const Picture source = noise(c.source.width, c.source.height, seed++);
    const Picture result = resample(source, c.target);
    ASSERT_EQ(result.width, c.target.width);
    ASSERT_EQ(result.height, c.target.height);
    ASSERT_EQ(result.rgba.size(), std::size_t{c.target.width} * c.target.height * 4);
    const std::vector<float> in(source.rgba.begin(), source.rgba.end());
    const auto between = reference_pass(in, c.source.height, c.target.height, c.source.width, true);
    const auto expected = reference_pass(between, c.source.width, c.target.width, c.target.height, false);
    int worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const int want = std::clamp(static_cast<int>(std::lround(expected[i])), 0, 255);
      worst = std::max(worst, std::abs(want - int(result.rgba[i])));
    }
    EXPECT_LE(worst, 1) << c.source.width << "x" << c.source.height;
  }
}

TEST(Resample, CapturedLayoutsGiveTheSameResult) {
  // A BGRX capture with padded rows filters to the same RGBA as the converted picture.
  const Picture rgba = noise(333, 211, 11);
  const std::size_t stride = 333 * 4 + 12;
  std::vector<std::uint8_t> bgrx(stride * 211, 0x5A);
  for (std::uint32_t y = 0; y < 211; ++y)
    for (std::uint32_t x = 0; x < 333; ++x) {
      const std::uint8_t* in = &rgba.rgba[(std::size_t{y} * 333 + x) * 4];
      std::uint8_t* out = &bgrx[stride * y + x * 4];
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 7;  // unused byte: must not show
    }
  const PixelView view{bgrx.data(), 333, 211, stride, ChannelOrder::bgra, true};
  Picture opaque = rgba;
  for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
  EXPECT_EQ(resample(view, {100, 63}).rgba, resample(opaque, {100, 63}).rgba);
  EXPECT_EQ(to_rgba(view, 211).rgba, opaque.rgba);
  EXPECT_EQ(to_rgba(view, 5).rgba.size(), std::size_t{333} * 5 * 4);
}

TEST(Resample, EmptyAlphaOfA32BitCaptureIsOpaqueAsWhenUnscaled) {
  // A 32-bit window drawn without alpha: every alpha byte 0, or 0 in parts (here every third pixel).
  const struct {
    const char* what;
    unsigned every;
  } cases[] = {{"all empty", 1}, {"partly empty", 3}};
  for (const auto& c : cases) {
    Picture window = noise(333, 211, 5);
    for (std::size_t i = 3, n = 0; i < window.rgba.size(); i += 4, ++n)
      if (n % c.every == 0) window.rgba[i] = 0;
    const PixelView view{window.rgba.data(), 333, 211, 333 * 4, ChannelOrder::rgba, false};
    const Picture scaled = resample(view, {100, 63});
    EXPECT_EQ(scaled.rgba, resample(to_rgba(view, 211), {100, 63}).rgba) << c.what;
    if (c.every == 1) {
      for (std::size_t i = 3; i < scaled.rgba.size(); i += 4) ASSERT_EQ(scaled.rgba[i], 255) << c.what << " at " << i;
    }
  }
}

TEST(ToRgba, EmptyAlphaBecomesOpaque) {
  const Picture picture{2, 1, {1, 2, 3, 0, 4, 5, 6, 128}};
  EXPECT_EQ(to_rgba(captured(picture).pixels, 1).rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 128}));
}

TEST(Resample, FlatPictureStaysFlat) {
  Picture flat{1000, 500, std::vector<std::uint8_t>(1000 * 500 * 4)};
  for (std::size_t i = 0; i < flat.rgba.size(); i += 4) {
    flat.rgba[i] = 10;
    flat.rgba[i + 1] = 200;
    flat.rgba[i + 2] = 255;
    flat.rgba[i + 3] = 255;
  }
  const Picture small = resample(flat, {640, 320});
  for (std::size_t i = 0; i < small.rgba.size(); i += 4) {
    ASSERT_EQ(small.rgba[i], 10);
    ASSERT_EQ(small.rgba[i + 1], 200);
    ASSERT_EQ(small.rgba[i + 2], 255);
    ASSERT_EQ(small.rgba[i + 3], 255);
  }
}

// Every build of the inner loops this machine can run against the portable one, within 1 per
// channel. Widths and lengths are chosen around the vector widths (4 pixels for SSE2, 8 for AVX2)
// so that the wide steps and the pixel-by-pixel ends of rows all run.
TEST(Resample, FastKernelsMatchThePortableOneWithinOne) {
  enum class Alpha { translucent, opaque_view, empty, partly_empty };
  const struct {
    Size source, target;
    Alpha alpha;
  } cases[] = {
      {{2560, 1440}, {640, 360}, Alpha::opaque_view},  // a screen, as captured
      {{1281, 721}, {640, 360}, Alpha::translucent},  // slight reduction, odd sizes
      {{641, 3}, {640, 2}, Alpha::opaque_view},
      {{641, 3}, {640, 2}, Alpha::translucent},
      {{3000, 2}, {640, 1}, Alpha::translucent},      // heavy reduction across, rows of 1
      {{1000, 1000}, {7, 7}, Alpha::translucent},     // heavy reduction both ways
      {{1000, 1000}, {7, 7}, Alpha::opaque_view},
      {{333, 211}, {100, 63}, Alpha::empty},          // a 32-bit capture with no alpha
      {{333, 211}, {100, 63}, Alpha::partly_empty},
      {{37, 29}, {13, 11}, Alpha::translucent},       // narrower than one wide step in places
      {{9, 5}, {3, 2}, Alpha::opaque_view},
      {{5, 3}, {1, 1}, Alpha::translucent},           // one pixel out
      {{1, 1}, {1, 1}, Alpha::translucent},           // one pixel in
      {{1, 17}, {1, 4}, Alpha::empty},
      {{17, 1}, {4, 1}, Alpha::opaque_view},
      {{64, 64}, {64, 64}, Alpha::translucent},       // same size
      {{15, 9}, {31, 19}, Alpha::translucent},        // enlarging
  };
  const ResampleKernels fast[] = {ResampleKernels::sse2, ResampleKernels::avx2};
  unsigned seed = 100;
  for (const auto& c : cases) {
    Picture source = noise(c.source.width, c.source.height, seed++);
    for (std::size_t i = 3, n = 0; i < source.rgba.size(); i += 4, ++n)
      if (c.alpha == Alpha::empty || (c.alpha == Alpha::partly_empty && n % 3 == 0)) source.rgba[i] = 0;
    // An opaque capture: BGRX with padded rows and junk in the unused byte.
    const std::size_t stride = std::size_t{c.source.width} * 4 + (c.alpha == Alpha::opaque_view ? 20 : 0);
    std::vector<std::uint8_t> bytes(stride * c.source.height, 0x5A);
    for (std::uint32_t y = 0; y < c.source.height; ++y)
      std::memcpy(&bytes[stride * y], &source.rgba[std::size_t{y} * c.source.width * 4],
                  std::size_t{c.source.width} * 4);
    const bool opaque = c.alpha == Alpha::opaque_view;
    const PixelView view{bytes.data(), c.source.width, c.source.height, stride,
                         opaque ? ChannelOrder::bgra : ChannelOrder::rgba, opaque};
    const Picture portable = resample(view, c.target, ResampleKernels::portable);
    ASSERT_EQ(portable.rgba.size(), std::size_t{c.target.width} * c.target.height * 4);
    for (const ResampleKernels kernels : fast) {
      if (!resample_kernels_available(kernels)) {
        // SSE2 is part of x86-64; AVX2 only where the processor has it.
#if defined(__x86_64__)
        EXPECT_NE(kernels, ResampleKernels::sse2);
#endif
        continue;
      }
      const Picture result = resample(view, c.target, kernels);
      ASSERT_EQ(result.width, c.target.width);
      ASSERT_EQ(result.height, c.target.height);
      ASSERT_EQ(result.rgba.size(), portable.rgba.size());
      int worst = 0;
      std::size_t worst_at = 0;
      for (std::size_t i = 0; i < portable.rgba.size(); ++i) {
        const int difference = std::abs(int(result.rgba[i]) - int(portable.rgba[i]));
        if (difference > worst) worst = difference, worst_at = i;
      }
      EXPECT_LE(worst, 1) << resample_kernels_name(kernels) << " " << c.source.width << "x" << c.source.height
                          << " -> " << c.target.width << "x" << c.target.height << ", byte " << worst_at;
      if (opaque || c.alpha == Alpha::empty) {
        for (std::size_t i = 3; i < result.rgba.size(); i += 4)
          ASSERT_EQ(result.rgba[i], 255) << resample_kernels_name(kernels) << " at " << i;
      }
    }
  }
}

TEST(Resample, UsesTheFastestKernelsAvailable) {
  const ResampleKernels in_use = resample_kernels_in_use();
  EXPECT_TRUE(resample_kernels_available(in_use));
  if (resample_kernels_available(ResampleKernels::avx2)) {
    EXPECT_EQ(in_use, ResampleKernels::avx2);
  } else if (resample_kernels_available(ResampleKernels::sse2)) {
    EXPECT_EQ(in_use, ResampleKernels::sse2);
  }
}

TEST(ImagePack, WriterLayout) {
  EXPECT_EQ(write_image_pack({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  const Picture one{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Picture two{1, 1, {9, 10, 11, 12}};
  const std::vector<std::uint8_t> expected = {2, 0, 0, 0,                             // count
                                              2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,  // 2x1
                                              1, 0, 0, 0, 1, 0, 0, 0, 9, 10, 11, 12};           // 1x1
  EXPECT_EQ(write_image_pack({one, two}), expected);
  const Picture wide{0x01020304, 0, {}};  // little-endian, also a 0-high strip
  EXPECT_EQ(write_image_pack({wide}), (std::vector<std::uint8_t>{1, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0}));
}

TEST(ImagePack, ReaderStopsAtDamage) {
  const Picture one{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto pack = write_image_pack({one, one});
  EXPECT_EQ(read_image_pack(pack)->size(), 2u);
  pack.resize(pack.size() - 1);  // second picture cut short
  EXPECT_EQ(read_image_pack(pack)->size(), 1u);
  pack[0] = 5;  // count larger than what is there
  EXPECT_EQ(read_image_pack(pack)->size(), 1u);
  EXPECT_FALSE(read_image_pack({1, 0, 0}).has_value());
}

// A capturer with scripted answers.
class FakeCapturer : public ScreenCapturer {
 public:
  std::optional<std::vector<std::uint32_t>> monitor_list;
  std::map<std::uint32_t, Picture> monitor_pictures;  // missing: capture fails
  struct FakeWindow {
    std::optional<std::string> title;
    std::optional<bool> minimised;
    std::optional<Picture> picture;
  };
  std::optional<std::vector<FakeWindow>> window_list;
  std::vector<std::uint32_t> captured_ids;
  std::optional<std::vector<bool>> changes;  // what changed_monitors tells
  std::vector<std::uint32_t> captured_monitors;

  std::optional<std::vector<std::uint32_t>> monitors() override { return monitor_list; }
  std::optional<std::vector<bool>> changed_monitors() override { return changes; }
  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override {
    captured_monitors.push_back(monitor);
    auto found = monitor_pictures.find(monitor);
    if (found == monitor_pictures.end()) return std::nullopt;
    return captured(found->second);
  }
  std::optional<std::vector<Window>> windows() override {
    if (!window_list) return std::nullopt;
    std::vector<Window> windows;
    for (std::uint32_t i = 0; i < window_list->size(); ++i) windows.push_back({i});
    return windows;
  }
  std::optional<std::string> window_title(const Window& window) override { return (*window_list)[window.id].title; }
  std::optional<bool> window_minimised(const Window& window) override { return (*window_list)[window.id].minimised; }
  std::optional<CapturedImage> capture_window(const Window& window) override {
    captured_ids.push_back(window.id);
    const auto& picture = (*window_list)[window.id].picture;
    if (!picture) return std::nullopt;
    return captured(*picture);
  }
};

Picture solid(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, value)};
}

TEST(CaptureScreens, OrderFailuresAndSizes) {
  FakeCapturer capturer;
  capturer.monitor_list = std::vector<std::uint32_t>{10, 11, 12};
  capturer.monitor_pictures[10] = solid(2560, 1440, 1);
  capturer.monitor_pictures[12] = noise(640, 480, 7);  // the second monitor fails
  const auto pictures = capture_screens(capturer);
  ASSERT_EQ(pictures.size(), 2u);
  // A monitor that reports no pixels is left out like one that fails.
  capturer.monitor_pictures[11] = Picture{0, 1440, {}};
  EXPECT_EQ(capture_screens(capturer).size(), 2u);
  capturer.monitor_pictures[11] = Picture{2560, 0, {}};
  EXPECT_EQ(capture_screens(capturer).size(), 2u);
  capturer.monitor_pictures.erase(11);
  EXPECT_EQ(Size(pictures[0].width, pictures[0].height), Size(640, 360));
  EXPECT_EQ(pictures[0].rgba[0], 1);
  EXPECT_EQ(pictures[1].rgba, capturer.monitor_pictures[12].rgba);  // narrow: pixel for pixel

  capturer.monitor_list.reset();
  EXPECT_TRUE(capture_screens(capturer).empty());
}

// A reading's screens as "U" (unchanged) or the picture's width, in reply order.
std::vector<std::string> shape(const ScreenReply& reply) {
  std::vector<std::string> out;
  for (const auto& screen : reply.screens)
    out.push_back(screen.unchanged ? "U" + std::to_string(screen.picture.width) : std::to_string(screen.picture.width));
  return out;
}

TEST(CaptureScreens, UnchangedOnlyForTheHeldReplyAndUntouchedMonitors) {
  using Shape = std::vector<std::string>;
  FakeCapturer capturer;
  capturer.monitor_list = std::vector<std::uint32_t>{10, 11};
  capturer.monitor_pictures[10] = solid(2560, 1440, 1);
  capturer.monitor_pictures[11] = noise(600, 400, 3);
  ScreenHistory history;

  // The first reading cannot be told apart from anything: all real pictures, and a name.
  const ScreenReply first = capture_screens(capturer, &history, 0);
  EXPECT_EQ(shape(first), (Shape{"640", "600"}));
  ASSERT_NE(first.generation, 0u);

  capturer.changes = std::vector<bool>{false, true};
  capturer.captured_monitors.clear();
  const ScreenReply second = capture_screens(capturer, &history, first.generation);
  EXPECT_EQ(shape(second), (Shape{"U640", "600"}));
  EXPECT_EQ(second.screens[0].picture.height, 360u);
  EXPECT_TRUE(second.screens[0].picture.rgba.empty());
  EXPECT_EQ(capturer.captured_monitors, (std::vector<std::uint32_t>{11}));  // nothing captured for it
  EXPECT_NE(second.generation, first.generation);

  // Still unchanged at the next reading.
  capturer.changes = std::vector<bool>{false, false};
  const ScreenReply third = capture_screens(capturer, &history, second.generation);
  EXPECT_EQ(shape(third), (Shape{"U640", "U600"}));

  // Whoever does not hold the last reply gets real pictures: no name, an older one, a stranger's.
  for (const std::optional<std::uint32_t> since : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                                   std::optional<std::uint32_t>{second.generation},
                                                   std::optional<std::uint32_t>{third.generation + 1000}}) {
    ScreenHistory copy = history;
    EXPECT_EQ(shape(capture_screens(capturer, &copy, since)), (Shape{"640", "600"}));
  }
  // Without a history (an overlapping call) the reply is full and names nothing.
  const ScreenReply alone = capture_screens(capturer, nullptr, third.generation);
  EXPECT_EQ(shape(alone), (Shape{"640", "600"}));
  EXPECT_EQ(alone.generation, 0u);

  // The capturer cannot tell (new layout, an error): everything is captured.
  ScreenReply last = capture_screens(capturer, &history, third.generation);
  capturer.changes.reset();
  last = capture_screens(capturer, &history, last.generation);
  EXPECT_EQ(shape(last), (Shape{"640", "600"}));

  // A monitor more than the held reply had: real pictures.
  capturer.changes = std::vector<bool>{false, false, false};
  capturer.monitor_list = std::vector<std::uint32_t>{10, 11, 12};
  capturer.monitor_pictures[12] = solid(320, 200, 9);
  last = capture_screens(capturer, &history, last.generation);
  EXPECT_EQ(shape(last), (Shape{"640", "600", "320"}));
}

TEST(CaptureScreens, AMonitorLeftOutMovesTheRestToRealPictures) {
  using Shape = std::vector<std::string>;
  FakeCapturer capturer;
  capturer.monitor_list = std::vector<std::uint32_t>{10, 11, 12};
  capturer.monitor_pictures[10] = solid(100, 50, 1);
  capturer.monitor_pictures[11] = solid(200, 50, 2);
  capturer.monitor_pictures[12] = solid(300, 50, 3);
  ScreenHistory history;
  ScreenReply reply = capture_screens(capturer, &history, 0);

  // The middle one changed and now fails: the third moves up a position, so it must be real.
  capturer.changes = std::vector<bool>{false, true, false};
  capturer.monitor_pictures.erase(11);
  reply = capture_screens(capturer, &history, reply.generation);
  EXPECT_EQ(shape(reply), (Shape{"U100", "300"}));

  // The reply held fewer pictures than monitors: the next one is full too.
  capturer.changes = std::vector<bool>{false, false, false};
  capturer.monitor_pictures[11] = solid(200, 50, 2);
  reply = capture_screens(capturer, &history, reply.generation);
  EXPECT_EQ(shape(reply), (Shape{"100", "200", "300"}));
  reply = capture_screens(capturer, &history, reply.generation);
  EXPECT_EQ(shape(reply), (Shape{"U100", "U200", "U300"}));
}

// Captures as X11 hands them over: BGRX with padded rows, the fourth byte unused.
class PaddedCapturer : public FakeCapturer {
 public:
  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override {
    captured_monitors.push_back(monitor);
    auto found = monitor_pictures.find(monitor);
    if (found == monitor_pictures.end()) return std::nullopt;
    const Picture& rgba = found->second;
    const std::size_t stride = std::size_t{rgba.width} * 4 + 12;
    auto bgrx = std::make_shared<std::vector<std::uint8_t>>(stride * rgba.height, 0x5A);
    for (std::uint32_t y = 0; y < rgba.height; ++y)
      for (std::uint32_t x = 0; x < rgba.width; ++x) {
        const std::uint8_t* in = &rgba.rgba[(std::size_t{y} * rgba.width + x) * 4];
        std::uint8_t* out = &(*bgrx)[stride * y + x * 4];
        out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 7;
      }
    return CapturedImage{bgrx, PixelView{bgrx->data(), rgba.width, rgba.height, stride, ChannelOrder::bgra, true}};
  }
};

// The reply written in place, into one buffer kept across every case (as the program keeps it),
// holds the very bytes of the pictures packed afterwards, for either kind of reply and either layout.
TEST(CaptureScreens, BytesWrittenInPlaceEqualThePackedPictures) {
  const struct {
    const char* what;
    std::vector<Size> monitors;  // a 0x0 monitor cannot be captured
    bool padded_bgrx;
  } cases[] = {
      {"2560x1440", {{2560, 1440}}, false},
      {"2560x1440 as X11 gives it", {{2560, 1440}}, true},
      {"1920x1080", {{1920, 1080}}, true},
      {"3440x1440", {{3440, 1440}}, false},
      {"narrow: unscaled", {{640, 480}}, true},
      {"narrower", {{320, 200}}, false},
      {"3000x2: one row", {{3000, 2}}, false},
      {"641x1", {{641, 1}}, true},
      {"1x1", {{1, 1}}, false},
      {"two monitors", {{2560, 1440}, {1920, 1080}}, true},
      {"the middle of three fails", {{1366, 768}, {0, 0}, {800, 600}}, false},
      {"only monitor fails", {{0, 0}}, false},
  };
  std::vector<std::uint8_t> kept;
  unsigned seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PaddedCapturer padded;
    FakeCapturer plain;
    FakeCapturer& in_place = c.padded_bgrx ? padded : plain;
    FakeCapturer reference;
    for (FakeCapturer* capturer : {&in_place, &reference}) {
      capturer->monitor_list.emplace();
      for (std::uint32_t i = 0; i < c.monitors.size(); ++i) capturer->monitor_list->push_back(i);
    }
    for (std::uint32_t i = 0; i < c.monitors.size(); ++i) {
      if (c.monitors[i].width == 0) continue;
      Picture picture = noise(c.monitors[i].width, c.monitors[i].height, seed++);
      // What the padded layout gives: opaque.
      if (c.padded_bgrx)
        for (std::size_t k = 3; k < picture.rgba.size(); k += 4) picture.rgba[k] = 255;
      in_place.monitor_pictures[i] = picture;
      reference.monitor_pictures[i] = std::move(picture);
    }
    // The plain pack, then a screens reply, then one where the first monitor is unchanged.
    ScreenHistory in_place_history, reference_history;
    capture_screens_into(in_place, &in_place_history, std::nullopt, kept);
    EXPECT_EQ(kept, write_image_pack(pictures_of(capture_screens(reference, &reference_history, std::nullopt))));

    capture_screens_into(in_place, &in_place_history, 0, kept);
    ScreenReply expected = capture_screens(reference, &reference_history, 0);
    ASSERT_NE(in_place_history.generation, expected.generation);  // the counter is the process's
    expected.generation = in_place_history.generation;
    EXPECT_EQ(kept, write_screen_reply(expected));

    std::vector<bool> changes(c.monitors.size(), true);
    changes[0] = false;
    in_place.changes = reference.changes = changes;
    const std::uint32_t in_place_since = in_place_history.generation;
    capture_screens_into(in_place, &in_place_history, in_place_since, kept);
    expected = capture_screens(reference, &reference_history, reference_history.generation);
    expected.generation = in_place_history.generation;
    EXPECT_EQ(kept, write_screen_reply(expected));
  }
}

TEST(ScreenReply, WriterLayout) {
  ScreenReply reply;
  reply.generation = 0x0A0B0C0D;
  reply.screens.push_back({Picture{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, false});
  reply.screens.push_back({Picture{640, 360, {}}, true});
  const std::vector<std::uint8_t> expected = {
      0x0D, 0x0C, 0x0B, 0x0A,                                       // generation
      2, 0, 0, 0,                                                   // count
      2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,               // 2x1 with its pixels
      0x80, 0x02, 0, 0x80, 0x68, 0x01, 0, 0};                       // 640 | flag, 360, no pixels
  EXPECT_EQ(write_screen_reply(reply), expected);
}

TEST(CaptureWindowTop, MatchingRules) {
  using W = FakeCapturer::FakeWindow;
  const struct {
    const char* name;
    std::vector<W> windows;
    std::string title;
    int expected_value;  // the strip's pixel value, -1 for no picture
    std::uint32_t expected_height;
  } cases[] = {
      {"minimised twin skipped", {{"Page", true, solid(10, 800, 1)}, {"Page", false, solid(10, 800, 2)}}, "Page", 2, 160},
      {"case differs", {{"page", false, solid(10, 10, 1)}}, "Page", -1, 0},
      {"trailing space differs", {{"Page ", false, solid(10, 10, 1)}}, "Page", -1, 0},
      {"unreadable title skipped", {{std::nullopt, false, solid(10, 10, 1)}, {"Page", false, solid(10, 1200, 3)}}, "Page", 3, 220},
      {"unreadable state skipped", {{"Page", std::nullopt, solid(10, 10, 1)}, {"Page", false, solid(10, 4, 4)}}, "Page", 4, 1},
      {"first match fails: no other tried", {{"Page", false, std::nullopt}, {"Page", false, solid(10, 10, 5)}}, "Page", -1, 0},
  };
  for (const auto& c : cases) {
    FakeCapturer capturer;
    capturer.window_list = c.windows;
    const auto strip = capture_window_top(capturer, c.title);
    if (c.expected_value < 0) {
      EXPECT_TRUE(strip.empty()) << c.name;
      EXPECT_LE(capturer.captured_ids.size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(strip.size(), 1u) << c.name;
    EXPECT_EQ(strip[0].width, 10u) << c.name;
    EXPECT_EQ(strip[0].height, c.expected_height) << c.name;
    EXPECT_EQ(strip[0].rgba.size(), std::size_t{10} * c.expected_height * 4) << c.name;
    EXPECT_EQ(strip[0].rgba[0], c.expected_value) << c.name;
  }
  FakeCapturer failing;
  EXPECT_TRUE(capture_window_top(failing, "Page").empty());
}

TEST(CaptureWindowTop, StripKeepsTopRowsUnscaled) {
  Picture window = noise(30, 50, 3);
  FakeCapturer capturer;
  capturer.window_list = std::vector<FakeCapturer::FakeWindow>{{"T", false, window}};
  const auto strip = capture_window_top(capturer, "T");
  ASSERT_EQ(strip.size(), 1u);
  EXPECT_EQ(strip[0].height, 10u);
  EXPECT_TRUE(std::equal(strip[0].rgba.begin(), strip[0].rgba.end(), window.rgba.begin()));
}

}  // namespace
}  // namespace zelkin::probe
