// Times the Windows probe's readings (run under Wine or on Windows) and prints the figures:
//   computer N     median wall and CPU time of one computer reading
//   screens N      median wall and CPU time of one screens pack
#include "probe.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double process_cpu_ms() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](FILETIME t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc >= 3 ? argv[1] : "";
  if (what != "computer" && what != "screens") {
    std::fprintf(stderr, "usage: zelkin-probe-bench computer|screens N\n");
    return 1;
  }
  const int n = std::max(1, std::atoi(argv[2]));
  const auto call = [&] {
    return what == "computer" ? zelkin::probe::computer_json().size() : zelkin::probe::screens_pack().size();
  };
  std::size_t size = call();  // warm-up
  std::vector<double> wall, cpu;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_ms();
    size = call();
    cpu.push_back(process_cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Windows counts CPU time in scheduler ticks (about 16 ms): a median of 0 means less than that.
  std::printf("%s: median wall %.2f ms, median CPU %.2f ms (%d rounds, reply %zu bytes)\n", what.c_str(), median(wall),
              median(cpu), n, size);
  return 0;
}
