// Times the screen-picture resampler on a 2560x1440 picture shrunk to 640x360 and prints the
// median CPU time. The first line is what the program uses here on an RGBA picture;
// bench/probe/run.sh puts it beside Pillow's bilinear resize of the same picture. The lines after
// it time each build of the inner loops this processor can run, on that RGBA picture and on an
// opaque BGRX one as a 24-bit screen capture hands it over.
#include "picture.hpp"
#include "resample.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zelkin::probe;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void time_rounds(const char* what, const PixelView& source, ResampleKernels kernels, int rounds) {
  std::vector<double> cpu, wall;
  // One round untimed: the first touches the picture's pages and the heap.
  std::uint64_t checksum = resample(source, {640, 360}, kernels).rgba[12345];
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    const Picture small = resample(source, {640, 360}, kernels);
    cpu.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    checksum += small.rgba[12345];
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("%s 2560x1440 -> 640x360: median CPU %.2f ms, best %.2f ms, median wall %.2f ms (%d rounds, checksum %llu)\n",
              what, cpu[cpu.size() / 2], cpu.front(), wall[wall.size() / 2], rounds,
              static_cast<unsigned long long>(checksum));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 30);
  Picture source{2560, 1440, std::vector<std::uint8_t>(std::size_t{2560} * 1440 * 4)};
  if (argc > 2) {
    // Same bytes as the Pillow side reads.
    std::ifstream in(argv[2], std::ios::binary);
    in.read(reinterpret_cast<char*>(source.rgba.data()), static_cast<std::streamsize>(source.rgba.size()));
  } else {
    std::mt19937 random(1);
    for (auto& byte : source.rgba) byte = static_cast<std::uint8_t>(random());
  }
  const PixelView rgba{source.rgba.data(), 2560, 1440, std::size_t{2560} * 4, ChannelOrder::rgba, false};
  const PixelView bgrx{source.rgba.data(), 2560, 1440, std::size_t{2560} * 4, ChannelOrder::bgra, true};
  const ResampleKernels in_use = resample_kernels_in_use();
  time_rounds(("resample (" + std::string(resample_kernels_name(in_use)) + ") RGBA").c_str(), rgba, in_use, rounds);
  for (const ResampleKernels kernels : {ResampleKernels::portable, ResampleKernels::sse2, ResampleKernels::avx2}) {
    if (!resample_kernels_available(kernels)) continue;
    const std::string name = resample_kernels_name(kernels);
    time_rounds(("  " + name + " RGBA").c_str(), rgba, kernels, rounds);
    time_rounds(("  " + name + " BGRX opaque").c_str(), bgrx, kernels, rounds);
  }
  return 0;
}
