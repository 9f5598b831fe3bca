// Times the probe's readings on the current X display and prints the figures:
//   computer N     median wall and CPU time of one computer reading
//   screens N      median wall and CPU time of one screens pack (every screen captured)
//   screens-unchanged N  the same for the page's call when nothing was drawn since its last reply
//                  (each call names the previous reply); says how many screens came back unchanged
//   window_top N T median wall time of one window_top pack of the window titled T
//   listener S     CPU time the input listener uses over S seconds (type into the desktop meanwhile)
#include "linux/linux_platform.hpp"
#include "picture.hpp"
#include "probe.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zelkin-probe-bench computer|screens|screens-unchanged N | window_top N TITLE | "
                 "listener SECONDS\n");
    return 1;
  }
  const std::string what = argv[1];
  const int n = std::max(1, std::atoi(argv[2]));
  if (what == "computer" || what == "screens") {
    // One warm-up call: the first reading also opens the accessibility bus connection.
    std::size_t size = what == "computer" ? zelkin::probe::computer_json().size() : zelkin::probe::screens_pack().size();
    std::vector<double> wall, cpu;
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_ms();
      size = what == "computer" ? zelkin::probe::computer_json().size() : zelkin::probe::screens_pack().size();
      cpu.push_back(process_cpu_ms() - cpu_start);
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%s: median wall %.2f ms, median CPU %.2f ms (%d rounds, reply %zu bytes)\n", what.c_str(),
                median(wall), median(cpu), n, size);
    return 0;
  }
  if (what == "screens-unchanged") {
    const auto u32 = [](const std::vector<std::uint8_t>& bytes, std::size_t at) {
      return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
             std::uint32_t{bytes[at + 3]} << 24;
    };
    auto reply = zelkin::probe::screens_reply(0);  // the first reading captures everything
    std::vector<double> wall, cpu;
    std::size_t screens = 0, unchanged = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t since = u32(reply, 0);
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_ms();
      reply = zelkin::probe::screens_reply(since);
      cpu.push_back(process_cpu_ms() - cpu_start);
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // Walk the entries: an unchanged one is a flagged width and a height, without pixels.
      std::size_t at = 8;
      for (std::uint32_t k = 0; k < u32(reply, 4) && at + 8 <= reply.size(); ++k, ++screens) {
        const std::uint32_t width = u32(reply, at), height = u32(reply, at + 4);
        at += 8;
        if (width & zelkin::probe::unchanged_flag) ++unchanged;
        else at += std::size_t{width} * height * 4;
      }
    }
    std::printf("screens-unchanged: median wall %.2f ms, median CPU %.2f ms (%d rounds, %zu of %zu screens unchanged, "
                "last reply %zu bytes)\n",
                median(wall), median(cpu), n, unchanged, screens, reply.size());
    return 0;
  }
  if (what == "computer-parts") {
    // Where one reading's time goes: processes, the window listing, the browser addresses.
    using namespace zelkin::probe;
    std::vector<double> processes, windows, addresses;
    for (int i = 0; i <= n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      linux_x11::ProcProcessLister lister;
      (void)lister.executable_names();
      auto t1 = std::chrono::steady_clock::now();
      auto connection = x11::Connection::open();
      linux_x11::EwmhWindowEnumerator enumerator(connection.get());
      auto list = enumerator.open_windows();
      (void)enumerator.foreground_window();
      auto t2 = std::chrono::steady_clock::now();
      if (list)
        for (const auto& window : *list) (void)enumerator.browser_address(window);
      auto t3 = std::chrono::steady_clock::now();
      if (i == 0) continue;  // warm-up
      processes.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      windows.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      addresses.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    std::printf("computer parts (median wall): processes %.2f ms, windows %.2f ms, browser addresses %.2f ms\n",
                median(processes), median(windows), median(addresses));
    return 0;
  }
  if (what == "window_top" && argc > 3) {
    // The title's window as it stands (uncovered or covered): the figure shows which path it took.
    const std::string title = argv[3];
    std::size_t size = zelkin::probe::window_top_pack(title).size();
    std::vector<double> wall;
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      size = zelkin::probe::window_top_pack(title).size();
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("window_top: median wall %.2f ms (%d rounds, reply %zu bytes)\n", median(wall), n, size);
    return 0;
  }
  if (what == "listener") {
    const bool running = zelkin::probe::start_input_listener();
    const double start = process_cpu_ms() - thread_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(n));
    // Everything but this (sleeping) thread: the listener.
    const double used = std::max(0.0, process_cpu_ms() - thread_cpu_ms() - start);
    std::printf("listener (%s): %.2f ms CPU over %d s = %.3f%% of one core\n", running ? "running" : "NOT running",
                used, n, used / (n * 10.0));
    return 0;
  }
  std::fprintf(stderr, "unknown benchmark '%s'\n", what.c_str());
  return 1;
}
