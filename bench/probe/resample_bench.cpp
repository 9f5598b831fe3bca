// Times the screen-picture resampler on a 2560x1440 RGBA picture shrunk to 640x360 and prints the
// median. bench/probe/run.sh puts the figure beside Pillow's bilinear resize of the same picture.
#include "picture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  using namespace zelkin::probe;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  Picture source{2560, 1440, std::vector<std::uint8_t>(std::size_t{2560} * 1440 * 4)};
  if (argc > 2) {
    // Same bytes as the Pillow side reads.
    std::ifstream in(argv[2], std::ios::binary);
    in.read(reinterpret_cast<char*>(source.rgba.data()), static_cast<std::streamsize>(source.rgba.size()));
  } else {
    std::mt19937 random(1);
    for (auto& byte : source.rgba) byte = static_cast<std::uint8_t>(random());
  }
  std::vector<double> times;
  std::uint64_t checksum = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Picture small = resample(source, {640, 360});
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    checksum += small.rgba[12345];
  }
  std::sort(times.begin(), times.end());
  std::printf("resample 2560x1440 -> 640x360: median %.2f ms, best %.2f ms (%d rounds, checksum %llu)\n",
              times[times.size() / 2], times.front(), rounds, static_cast<unsigned long long>(checksum));
  return 0;
}
