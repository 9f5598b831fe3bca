// The resampler's inner loops for x86-64: SSE2, which every x86-64 processor has, and AVX2 with
// FMA, built here through GCC's target attribute and run only where the processor has them.
// The helpers without a target are always inlined, so inside the AVX2 kernels they are compiled
// for AVX2 too (their multiply-adds become fused ones).
#include "resample.hpp"

#if ZELKIN_RESAMPLE_X86

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#define ZELKIN_INLINE inline __attribute__((always_inline))

namespace zelkin::probe::resample_detail {

namespace {

// Every fourth byte is an alpha byte (the bytes handed in start on a pixel); one of 0 reads as
// 255, as in the portable kernel: 1 is taken off (0 wraps round to 255) and added back with
// saturation (255 stays).
ZELKIN_INLINE __m128i fill_empty_alpha(__m128i bytes) {
  const __m128i one = _mm_set1_epi32(0x01000000);
  return _mm_adds_epu8(_mm_sub_epi8(bytes, one), one);
}

// The four channels of the pixel in the low 4 bytes.
ZELKIN_INLINE __m128 pixel_floats(__m128i bytes) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

// The rows the next output row reads beyond these `count` ones, at the bytes now being read: they
// come from memory while this row is summed, rather than stalling the next one.
ZELKIN_INLINE void fetch_ahead(const std::uint8_t* row, std::size_t stride, std::uint32_t count,
                               std::uint32_t ahead) {
  for (std::uint32_t k = count; k < count + ahead; ++k)
    _mm_prefetch(reinterpret_cast<const char*>(row + stride * k), _MM_HINT_T0);
}

// The height pass from byte `i` on, one pixel at a time: the end of a row the wide steps leave.
template <bool Opaque>
ZELKIN_INLINE void rows_by_pixel(const std::uint8_t* source, std::size_t stride, std::size_t i, std::size_t length,
                                 const float* weights, std::uint32_t count, float* out) {
  for (; i < length; i += 4) {
    __m128 sum = _mm_setzero_ps();
    const std::uint8_t* row = source + i;
    for (std::uint32_t k = 0; k < count; ++k, row += stride) {
      std::int32_t pixel;
      std::memcpy(&pixel, row, sizeof pixel);
      __m128i bytes = _mm_cvtsi32_si128(pixel);
      if (!Opaque) bytes = fill_empty_alpha(bytes);
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[k]), pixel_floats(bytes)));
    }
    _mm_storeu_ps(out + i, sum);
  }
}

template <bool Opaque>
void sse2_rows_as(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
                  std::uint32_t count, std::uint32_t ahead, float* out) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  // 16 channels at a time, summed in registers over all source rows.
  for (; i + 16 <= length; i += 16) {
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    const std::uint8_t* row = source + i;
    if (i % 64 == 0) fetch_ahead(row, stride, count, ahead);
    for (std::uint32_t k = 0; k < count; ++k, row += stride) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      if (!Opaque) bytes = fill_empty_alpha(bytes);
      const __m128 w = _mm_set1_ps(weights[k]);
      const __m128i low = _mm_unpacklo_epi8(bytes, zero);
      const __m128i high = _mm_unpackhi_epi8(bytes, zero);
      s0 = _mm_add_ps(s0, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero))));
      s1 = _mm_add_ps(s1, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero))));
      s2 = _mm_add_ps(s2, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero))));
      s3 = _mm_add_ps(s3, _mm_mul_ps(w, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero))));
    }
    _mm_storeu_ps(out + i, s0);
    _mm_storeu_ps(out + i + 4, s1);
    _mm_storeu_ps(out + i + 8, s2);
    _mm_storeu_ps(out + i + 12, s3);
  }
  rows_by_pixel<Opaque>(source, stride, i, length, weights, count, out);
}

// The width pass: taps `from` to `to` of one output pixel added to `sum`.
ZELKIN_INLINE __m128 add_taps(__m128 sum, const float* weights, const float* pixels, std::uint32_t from,
                              std::uint32_t to) {
  for (std::uint32_t k = from; k < to; ++k)
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[k]), _mm_loadu_ps(pixels + std::size_t{k} * 4)));
  return sum;
}

// A summed pixel rounded half up and clamped to 0..255 (NaN to 0), as four 32-bit integers.
template <bool Swap>
ZELKIN_INLINE __m128i to_integers(__m128 sum) {
  if (Swap) sum = _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(3, 0, 1, 2));
  // max returns its second operand when the first is NaN.
  sum = _mm_max_ps(_mm_add_ps(sum, _mm_set1_ps(0.5f)), _mm_setzero_ps());
  return _mm_cvttps_epi32(_mm_min_ps(sum, _mm_set1_ps(255.0f)));
}

// Four summed pixels to bytes at `out`.
template <bool Swap, bool Opaque>
ZELKIN_INLINE void store_four(__m128 s0, __m128 s1, __m128 s2, __m128 s3, std::uint8_t* out) {
  __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(to_integers<Swap>(s0), to_integers<Swap>(s1)),
                                   _mm_packs_epi32(to_integers<Swap>(s2), to_integers<Swap>(s3)));
  if (Opaque) bytes = _mm_or_si128(bytes, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

template <bool Swap, bool Opaque>
ZELKIN_INLINE void store_one(__m128 sum, std::uint8_t* out) {
  const __m128i p = to_integers<Swap>(sum);
  __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(p, p), p);
  if (Opaque) bytes = _mm_or_si128(bytes, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
  const std::int32_t pixel = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &pixel, sizeof pixel);
}

template <bool Swap, bool Opaque>
ZELKIN_INLINE void columns_as(const float* row, const Taps& taps, std::uint32_t target, std::uint8_t* out) {
  const float* weights = taps.weights.data();
  const std::uint32_t* first = taps.first.data();
  const std::uint32_t* count = taps.count.data();
  const std::size_t stride = taps.stride;
  std::uint32_t x = 0;
  // Four output pixels at a time, their sums interleaved so that none waits on another.
  for (; x + 4 <= target; x += 4) {
    const float* w0 = weights + stride * x;
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    const float* q0 = row + std::size_t{first[x]} * 4;
    const float* q1 = row + std::size_t{first[x + 1]} * 4;
    const float* q2 = row + std::size_t{first[x + 2]} * 4;
    const float* q3 = row + std::size_t{first[x + 3]} * 4;
    const std::uint32_t common = std::min(std::min(count[x], count[x + 1]), std::min(count[x + 2], count[x + 3]));
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    for (std::uint32_t k = 0; k < common; ++k) {
      const std::size_t at = std::size_t{k} * 4;
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(w0[k]), _mm_loadu_ps(q0 + at)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_set1_ps(w1[k]), _mm_loadu_ps(q1 + at)));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_set1_ps(w2[k]), _mm_loadu_ps(q2 + at)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_set1_ps(w3[k]), _mm_loadu_ps(q3 + at)));
    }
    s0 = add_taps(s0, w0, q0, common, count[x]);
    s1 = add_taps(s1, w1, q1, common, count[x + 1]);
    s2 = add_taps(s2, w2, q2, common, count[x + 2]);
    s3 = add_taps(s3, w3, q3, common, count[x + 3]);
    store_four<Swap, Opaque>(s0, s1, s2, s3, out + std::size_t{x} * 4);
  }
  for (; x < target; ++x)
    store_one<Swap, Opaque>(
        add_taps(_mm_setzero_ps(), weights + stride * x, row + std::size_t{first[x]} * 4, 0, count[x]),
        out + std::size_t{x} * 4);
}

ZELKIN_INLINE void columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                           std::uint8_t* out) {
  if (swap)
    opaque ? columns_as<true, true>(row, taps, target, out) : columns_as<true, false>(row, taps, target, out);
  else
    opaque ? columns_as<false, true>(row, taps, target, out) : columns_as<false, false>(row, taps, target, out);
}

#if ZELKIN_RESAMPLE_AVX2

#define ZELKIN_AVX2 __attribute__((target("avx2,fma")))

// Eight channels (two pixels) as floats.
ZELKIN_AVX2 ZELKIN_INLINE __m256 eight_floats(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

template <bool Opaque>
ZELKIN_AVX2 void avx2_rows_as(const std::uint8_t* source, std::size_t stride, std::size_t length,
                              const float* weights, std::uint32_t count, std::uint32_t ahead, float* out) {
  std::size_t i = 0;
  // 32 channels at a time, summed in registers over all source rows.
  for (; i + 32 <= length; i += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    const std::uint8_t* row = source + i;
    if (i % 64 == 0) fetch_ahead(row, stride, count, ahead);
    for (std::uint32_t k = 0; k < count; ++k, row += stride) {
      const __m256 w = _mm256_broadcast_ss(weights + k);
      __m128i a, b, c, d;
      if (Opaque) {
        a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
        b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8));
        c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 16));
        d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 24));
      } else {
        const __m256i one = _mm256_set1_epi32(0x01000000);  // as in fill_empty_alpha
        const __m256i bytes = _mm256_adds_epu8(
            _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)), one), one);
        a = _mm256_castsi256_si128(bytes);
        c = _mm256_extracti128_si256(bytes, 1);
        b = _mm_unpackhi_epi64(a, a);
        d = _mm_unpackhi_epi64(c, c);
      }
      s0 = _mm256_fmadd_ps(w, eight_floats(a), s0);
      s1 = _mm256_fmadd_ps(w, eight_floats(b), s1);
      s2 = _mm256_fmadd_ps(w, eight_floats(c), s2);
      s3 = _mm256_fmadd_ps(w, eight_floats(d), s3);
    }
    _mm256_storeu_ps(out + i, s0);
    _mm256_storeu_ps(out + i + 8, s1);
    _mm256_storeu_ps(out + i + 16, s2);
    _mm256_storeu_ps(out + i + 24, s3);
  }
  rows_by_pixel<Opaque>(source, stride, i, length, weights, count, out);
}

// The width pass two taps at a time: two neighbouring source pixels fill one 256-bit register,
// each half multiplied by its own weight, and the halves are added at the end.
template <bool Swap, bool Opaque>
ZELKIN_AVX2 ZELKIN_INLINE void avx2_columns_as(const float* row, const Taps& taps, std::uint32_t target,
                                               std::uint8_t* out) {
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const float* weights = taps.weights.data();
  const std::uint32_t* first = taps.first.data();
  const std::uint32_t* count = taps.count.data();
  const std::size_t stride = taps.stride;
  // Weights k and k + 1 of one output pixel, spread over the two halves.
  const auto pair = [spread](const float* w) ZELKIN_AVX2 {
    double both;
    std::memcpy(&both, w, sizeof both);
    return _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_set1_pd(both)), spread);
  };
  const auto halves = [](__m256 sum) ZELKIN_AVX2 {
    return _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  };
  std::uint32_t x = 0;
  // Four output pixels at a time, their sums interleaved so that none waits on another.
  for (; x + 4 <= target; x += 4) {
    const float* w0 = weights + stride * x;
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    const float* q0 = row + std::size_t{first[x]} * 4;
    const float* q1 = row + std::size_t{first[x + 1]} * 4;
    const float* q2 = row + std::size_t{first[x + 2]} * 4;
    const float* q3 = row + std::size_t{first[x + 3]} * 4;
    const std::uint32_t c0 = count[x], c1 = count[x + 1], c2 = count[x + 2], c3 = count[x + 3];
    const std::uint32_t common = std::min(std::min(c0, c1), std::min(c2, c3));
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::uint32_t k = 0;
    for (; k < common; k += 2) {
      const std::size_t at = std::size_t{k} * 4;
      s0 = _mm256_fmadd_ps(pair(w0 + k), _mm256_loadu_ps(q0 + at), s0);
      s1 = _mm256_fmadd_ps(pair(w1 + k), _mm256_loadu_ps(q1 + at), s1);
      s2 = _mm256_fmadd_ps(pair(w2 + k), _mm256_loadu_ps(q2 + at), s2);
      s3 = _mm256_fmadd_ps(pair(w3 + k), _mm256_loadu_ps(q3 + at), s3);
    }
    const std::uint32_t done = k;
    for (k = done; k < c0; k += 2) s0 = _mm256_fmadd_ps(pair(w0 + k), _mm256_loadu_ps(q0 + std::size_t{k} * 4), s0);
    for (k = done; k < c1; k += 2) s1 = _mm256_fmadd_ps(pair(w1 + k), _mm256_loadu_ps(q1 + std::size_t{k} * 4), s1);
    for (k = done; k < c2; k += 2) s2 = _mm256_fmadd_ps(pair(w2 + k), _mm256_loadu_ps(q2 + std::size_t{k} * 4), s2);
    for (k = done; k < c3; k += 2) s3 = _mm256_fmadd_ps(pair(w3 + k), _mm256_loadu_ps(q3 + std::size_t{k} * 4), s3);
    store_four<Swap, Opaque>(halves(s0), halves(s1), halves(s2), halves(s3), out + std::size_t{x} * 4);
  }
  for (; x < target; ++x) {
    const float* w = weights + stride * x;
    const float* q = row + std::size_t{first[x]} * 4;
    __m256 sum = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < count[x]; k += 2)
      sum = _mm256_fmadd_ps(pair(w + k), _mm256_loadu_ps(q + std::size_t{k} * 4), sum);
    store_one<Swap, Opaque>(halves(sum), out + std::size_t{x} * 4);
  }
}

#endif

}  // namespace

void sse2_rows(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
               std::uint32_t count, std::uint32_t ahead, bool opaque, float* out) {
  if (opaque)
    sse2_rows_as<true>(source, stride, length, weights, count, ahead, out);
  else
    sse2_rows_as<false>(source, stride, length, weights, count, ahead, out);
}

void sse2_columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                  std::uint8_t* out) {
  columns(row, taps, target, swap, opaque, out);
}

#if ZELKIN_RESAMPLE_AVX2

ZELKIN_AVX2 void avx2_rows(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
                           std::uint32_t count, std::uint32_t ahead, bool opaque, float* out) {
  if (opaque)
    avx2_rows_as<true>(source, stride, length, weights, count, ahead, out);
  else
    avx2_rows_as<false>(source, stride, length, weights, count, ahead, out);
}

ZELKIN_AVX2 void avx2_columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                              std::uint8_t* out) {
  if (swap)
    opaque ? avx2_columns_as<true, true>(row, taps, target, out) : avx2_columns_as<true, false>(row, taps, target, out);
  else
    opaque ? avx2_columns_as<false, true>(row, taps, target, out)
           : avx2_columns_as<false, false>(row, taps, target, out);
}

#endif

}  // namespace zelkin::probe::resample_detail

#endif
