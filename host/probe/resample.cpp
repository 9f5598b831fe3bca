#include "resample.hpp"

#include "picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelkin::probe {

using resample_detail::Taps;

namespace {

double triangle(double distance) {
  distance = std::fabs(distance);
  return distance < 1.0 ? 1.0 - distance : 0.0;
}

Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double widen = std::max(ratio, 1.0);  // the filter widens only when shrinking
  const double support = widen;
  Taps taps;
  // The source indices looked at below number at most 2 × ceil(support) + 1; one slot more keeps
  // a 0 after every output index's weights.
  taps.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 2;
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(std::size_t{target} * taps.stride, 0.0f);
  std::vector<double> weights(taps.stride);
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto low = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto high = static_cast<std::int64_t>(std::min<double>(source, std::ceil(centre + support)));
    std::int64_t first = -1;
    std::int64_t last = -1;
    double total = 0.0;
    for (std::int64_t j = low; j < high; ++j) {
      const double weight = triangle((j + 0.5 - centre) / widen);
      if (weight <= 0.0) continue;
      if (first < 0) first = j;
      last = j;
      weights[static_cast<std::size_t>(j - first)] = weight;
      total += weight;
    }
    if (first < 0) {  // cannot happen for a sane ratio; fall back to the nearest source index
      first = last = std::min<std::int64_t>(static_cast<std::int64_t>(centre), source - 1);
      weights[0] = total = 1.0;
    }
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.count[i] = static_cast<std::uint32_t>(last - first + 1);
    for (std::int64_t k = 0; k <= last - first; ++k) {
      taps.weights[std::size_t{i} * taps.stride + static_cast<std::size_t>(k)] =
          static_cast<float>(weights[static_cast<std::size_t>(k)] / total);
      weights[static_cast<std::size_t>(k)] = 0.0;
    }
  }
  return taps;
}

// A capture that keeps no alpha leaves it 0: such a pixel is opaque, as in the unscaled path
// (to_rgba), so it enters the filter with alpha 255. (For a source known to be opaque the alpha
// written is 255 anyway.)
inline float channel(const std::uint8_t* row, std::size_t i) {
  const std::uint8_t value = row[i];
  return (i & 3) == 3 && value == 0 ? 255.0f : static_cast<float>(value);
}

// An opaque source's alpha is never used (255 is written), so its bytes are read as they are: the
// per-byte alpha test would keep the compiler from vectorising these loops.
inline float plain_channel(const std::uint8_t* row, std::size_t i) { return static_cast<float>(row[i]); }

template <float (*Read)(const std::uint8_t*, std::size_t)>
__attribute__((always_inline)) inline void weighted_rows_reading(const std::uint8_t* source, std::size_t stride,
                                                                 std::size_t length, const float* weights,
                                                                 std::uint32_t count, float* out) {
  const std::uint8_t* row = source;
  const float w0 = weights[0];
  for (std::size_t i = 0; i < length; ++i) out[i] = w0 * Read(row, i);
  std::uint32_t k = 1;
  for (; k + 1 < count; k += 2) {
    const std::uint8_t* a = source + stride * k;
    const std::uint8_t* b = a + stride;
    const float wa = weights[k];
    const float wb = weights[k + 1];
    for (std::size_t i = 0; i < length; ++i) out[i] += wa * Read(a, i) + wb * Read(b, i);
  }
  for (; k < count; ++k) {
    const std::uint8_t* a = source + stride * k;
    const float wa = weights[k];
    for (std::size_t i = 0; i < length; ++i) out[i] += wa * Read(a, i);
  }
}

inline std::uint8_t to_byte(float value) {
  // Round half up and clamp: float sums may stray a little outside 0..255.
  value += 0.5f;
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

namespace resample_detail {

void portable_rows(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
                   std::uint32_t count, std::uint32_t /*ahead*/, bool opaque, float* out) {
  if (opaque)
    weighted_rows_reading<plain_channel>(source, stride, length, weights, count, out);
  else
    weighted_rows_reading<channel>(source, stride, length, weights, count, out);
}

void portable_columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                      std::uint8_t* out) {
  // One pixel's four channels form one vector.
  typedef float Pixel __attribute__((vector_size(16)));
  for (std::uint32_t x = 0; x < target; ++x) {
    const float* weights = taps.weights.data() + std::size_t{x} * taps.stride;
    const float* pixel = row + std::size_t{taps.first[x]} * 4;
    Pixel sum = {0, 0, 0, 0};
    const std::uint32_t count = taps.count[x];
    for (std::uint32_t k = 0; k < count; ++k) {
      Pixel value;
      std::memcpy(&value, pixel + k * 4, sizeof value);
      sum += weights[k] * value;
    }
    out[x * 4 + 0] = to_byte(swap ? sum[2] : sum[0]);
    out[x * 4 + 1] = to_byte(sum[1]);
    out[x * 4 + 2] = to_byte(swap ? sum[0] : sum[2]);
    out[x * 4 + 3] = opaque ? 255 : to_byte(sum[3]);
  }
}

}  // namespace resample_detail

namespace {

struct Kernels {
  resample_detail::RowsKernel rows;
  resample_detail::ColumnsKernel columns;
};

Kernels kernels_of(ResampleKernels kernels) {
  switch (kernels) {
#if ZELKIN_RESAMPLE_X86
    case ResampleKernels::sse2:
      return {resample_detail::sse2_rows, resample_detail::sse2_columns};
#endif
#if ZELKIN_RESAMPLE_AVX2
    case ResampleKernels::avx2:
      return {resample_detail::avx2_rows, resample_detail::avx2_columns};
#endif
    default:
      return {resample_detail::portable_rows, resample_detail::portable_columns};
  }
}

}  // namespace

bool resample_kernels_available(ResampleKernels kernels) {
  switch (kernels) {
    case ResampleKernels::portable:
      return true;
    case ResampleKernels::sse2:
#if ZELKIN_RESAMPLE_X86
      return true;
#else
      return false;
#endif
    case ResampleKernels::avx2:
#if ZELKIN_RESAMPLE_AVX2
      // Also tells whether the system saves the 256-bit registers.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
  }
  return false;
}

ResampleKernels resample_kernels_in_use() {
  static const ResampleKernels best = resample_kernels_available(ResampleKernels::avx2)   ? ResampleKernels::avx2
                                      : resample_kernels_available(ResampleKernels::sse2) ? ResampleKernels::sse2
                                                                                          : ResampleKernels::portable;
  return best;
}

const char* resample_kernels_name(ResampleKernels kernels) {
  switch (kernels) {
    case ResampleKernels::portable:
      return "portable";
    case ResampleKernels::sse2:
      return "SSE2";
    case ResampleKernels::avx2:
      return "AVX2";
  }
  return "?";
}

void resample_into(const PixelView& source, Size target, ResampleKernels choice, std::uint8_t* out) {
  const std::size_t out_row = std::size_t{target.width} * 4;
  if (target.width == 0 || target.height == 0 || source.width == 0 || source.height == 0) {
    std::memset(out, 0, out_row * target.height);
    return;
  }
  const Kernels kernels = kernels_of(resample_kernels_available(choice) ? choice : ResampleKernels::portable);
  const std::size_t row_length = std::size_t{source.width} * 4;
  const Taps rows = make_taps(source.height, target.height);
  const Taps columns = make_taps(source.width, target.width);

  // Height first, into 32-bit floats of the source width, then the width. Each output row needs
  // only its own intermediate row, so one row is kept at a time rather than the whole
  // intermediate picture (same values, far less memory). The channels are filtered alike, so a
  // BGRA source is filtered as it lies and swapped at the end.
  // One pixel more, left 0: a width-pass kernel may read the pixel after a tap run, with weight 0.
  std::vector<float> between(row_length + 4);
  const bool swap = source.order == ChannelOrder::bgra;
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const std::uint32_t end = rows.first[y] + rows.count[y];
    const std::uint32_t next_end = y + 1 < target.height ? rows.first[y + 1] + rows.count[y + 1] : end;
    kernels.rows(source.data + source.stride * rows.first[y], source.stride, row_length,
                 rows.weights.data() + std::size_t{y} * rows.stride, rows.count[y],
                 next_end > end ? next_end - end : 0, source.opaque, between.data());
    kernels.columns(between.data(), columns, target.width, swap, source.opaque, out + out_row * y);
  }
}

Picture resample(const PixelView& source, Size target, ResampleKernels choice) {
  Picture result;
  result.width = target.width;
  result.height = target.height;
  result.rgba.resize(std::size_t{target.width} * target.height * 4);
  resample_into(source, target, choice, result.rgba.data());
  return result;
}

Picture resample(const PixelView& source, Size target) { return resample(source, target, resample_kernels_in_use()); }

void resample_into(const PixelView& source, Size target, std::uint8_t* out) {
  resample_into(source, target, resample_kernels_in_use(), out);
}

Picture resample(const Picture& source, Size target) {
  return resample(PixelView{source.rgba.data(), source.width, source.height, std::size_t{source.width} * 4,
                            ChannelOrder::rgba, false},
                  target);
}

}  // namespace zelkin::probe
