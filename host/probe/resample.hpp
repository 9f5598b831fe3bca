// The resampler's inner loops come in several builds: portable C++ for any processor, and on
// x86-64 hand-vectorised ones (SSE2, which every x86-64 processor has, and AVX2 with FMA where the
// processor has them), the fastest available picked at run time. All give the same pictures
// within 1 per channel; tests and benchmarks force each build to compare them.
#pragma once

#include "picture.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelkin::probe {

enum class ResampleKernels { portable, sse2, avx2 };

// Whether this build and this processor can run `kernels`.
bool resample_kernels_available(ResampleKernels kernels);

// What `resample` without a choice uses here.
ResampleKernels resample_kernels_in_use();

const char* resample_kernels_name(ResampleKernels kernels);

// `resample` with the inner loops of `kernels`, which must be available.
Picture resample(const PixelView& source, Size target, ResampleKernels kernels);
void resample_into(const PixelView& source, Size target, ResampleKernels kernels, std::uint8_t* out);

namespace resample_detail {

// For every output index: the first contributing source index and the normalised weights.
// `stride` weight slots per output index; those past `count` are 0, and there is always one.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::uint32_t stride = 0;
};

// One output row of the height pass: `out[i]` = the weighted sum over `count` source rows
// (`stride` bytes apart, from `source`) of byte i, for i < length (a whole number of pixels).
// Unless `opaque`, an alpha byte of 0 reads as 255 (a capture that keeps no alpha leaves it 0).
// `ahead`: how many rows after those the next output row reads (a kernel may fetch them early).
using RowsKernel = void (*)(const std::uint8_t* source, std::size_t stride, std::size_t length,
                            const float* weights, std::uint32_t count, std::uint32_t ahead, bool opaque,
                            float* out);

// The width pass of one row of floats into `target` RGBA pixels: rounded half up and clamped to
// 0..255; red and blue swapped when `swap`; alpha 255 when `opaque`. The row has one pixel of 0s
// after its end and each output index a 0 weight after its `count`, so a kernel may take the taps
// two at a time.
using ColumnsKernel = void (*)(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                               std::uint8_t* out);

void portable_rows(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
                   std::uint32_t count, std::uint32_t ahead, bool opaque, float* out);
void portable_columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                      std::uint8_t* out);

#if defined(__x86_64__) && defined(__GNUC__)
#define ZELKIN_RESAMPLE_X86 1
void sse2_rows(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
               std::uint32_t count, std::uint32_t ahead, bool opaque, float* out);
void sse2_columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                  std::uint8_t* out);
// Not on Windows: GCC there cannot align the stack for 32-byte values that spill (its bug 54412),
// so AVX code may crash; the SSE2 build serves there.
#if !defined(_WIN32)
#define ZELKIN_RESAMPLE_AVX2 1
void avx2_rows(const std::uint8_t* source, std::size_t stride, std::size_t length, const float* weights,
               std::uint32_t count, std::uint32_t ahead, bool opaque, float* out);
void avx2_columns(const float* row, const Taps& taps, std::uint32_t target, bool swap, bool opaque,
                  std::uint8_t* out);
#endif
#endif

}  // namespace resample_detail

}  // namespace zelkin::probe
