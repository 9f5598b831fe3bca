// Times the probe's readings on the current X display and prints the figures:
//   computer N     CPU time of one computer reading: read whole (no kept state), when nothing
//                  changed, when one window was retitled, and the mean at one reading a second
//   computer-kept N  only the readings when nothing changed, N of them (for a profiler)
//   screens N      median wall and CPU time of one screens pack (every screen captured, as if
//                  changed), written as the program writes it: into a kept reply buffer
//   screens-unchanged N  the same for the page's call when nothing was drawn since its last reply
//                  (each call names the previous reply); says how many screens came back unchanged
//   screens-changing N PID  the page's call a little over a second after the pattern window PID
//                  changed (SIGUSR2), N times: median wall and CPU time, and how many were new pictures
//   window_top N T median wall time of one window_top pack of the window titled T
//   listener S     CPU time the input listener uses over S seconds (type into the desktop meanwhile)
#include "linux/linux_platform.hpp"
#include "picture.hpp"
#include "probe.hpp"
#include "reading.hpp"

#include <X11/Xatom.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The CPU time the compositor named by ZELKIN_COMPOSITOR_PID has used so far (its user and system
// time from /proc), or a negative value without one.
double compositor_cpu_ms() {
  const char* pid = std::getenv("ZELKIN_COMPOSITOR_PID");
  if (!pid || !*pid) return -1;
  std::ifstream file(std::string("/proc/") + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::atof(field.c_str());
    if (i == 15) system = std::atof(field.c_str());
  }
  return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// " (compositor X ms CPU per call)" when the compositor is named, else nothing.
std::string compositor_share(double start, int calls) {
  const double end = compositor_cpu_ms();
  if (start < 0 || end < 0 || calls <= 0) return "";
  char text[64];
  std::snprintf(text, sizeof text, ", compositor %.2f ms CPU per call", (end - start) / calls);
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

struct Timed {
  std::vector<double> wall, cpu;
  std::size_t size = 0;
  void print(const char* name) const {
    if (cpu.empty()) return;
    std::printf("computer, %-28s median CPU %6.2f ms, mean CPU %6.2f ms, median wall %6.2f ms (%zu rounds, reply %zu bytes)\n",
                name, median(cpu), mean(cpu), median(wall), cpu.size(), size);
  }
};

template <typename Read>
void time_once(Timed& timed, Read&& read) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_ms();
  timed.size = read().size();
  timed.cpu.push_back(process_cpu_ms() - cpu_start);
  timed.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// A window of this benchmark's own, listed by the window manager, whose title it changes.
class OwnWindow {
 public:
  OwnWindow() : connection_(zelkin::probe::x11::Connection::open()) {
    if (!connection_) return;
    Display* display = connection_->display();
    window_ = XCreateSimpleWindow(display, connection_->root(), 10, 10, 200, 100, 0, 0, 0);
    retitle("Bench window");
    XMapWindow(display, window_);
    XSync(display, False);
    // Until the window manager lists it.
    for (int i = 0; i < 100 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~OwnWindow() {
    if (connection_ && window_) XDestroyWindow(connection_->display(), window_);
  }
  bool listed() {
    const auto list = connection_->cardinals(connection_->root(), "_NET_CLIENT_LIST", XA_WINDOW);
    return list && std::find(list->begin(), list->end(), window_) != list->end();
  }
  void retitle(const std::string& title) {
    Display* display = connection_->display();
    XChangeProperty(display, window_, connection_->atom("_NET_WM_NAME"), connection_->atom("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XSync(display, False);
  }
  explicit operator bool() const { return connection_ && window_; }

 private:
  std::unique_ptr<zelkin::probe::x11::Connection> connection_;
  Window window_ = 0;
};

std::string read_whole(zelkin::probe::x11::Connection* connection) {
  using namespace zelkin::probe;
  if (connection) (void)connection->sync_failed();
  linux_x11::ProcProcessLister processes;
  linux_x11::EwmhWindowEnumerator windows(connection);
  linux_x11::MonotonicInputClock clock(connection);
  return to_json(read_computer(processes, windows, clock, input_cells()));
}

int bench_computer(int n) {
  using zelkin::probe::computer_json;
  OwnWindow own;
  if (!own) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  // Warm-up calls: the first reading also opens the accessibility bus connection.
  auto lasting = zelkin::probe::x11::Connection::open();
  (void)read_whole(lasting.get());
  (void)computer_json();
  Timed whole, unchanged, retitled, paced;
  for (int i = 0; i < n; ++i) time_once(whole, [&] { return read_whole(lasting.get()); });
  for (int i = 0; i < n; ++i) time_once(unchanged, computer_json);
  for (int i = 0; i < n; ++i) {
    own.retitle("Bench window " + std::to_string(i));
    time_once(retitled, computer_json);
  }
  // The same desktop read both ways: the windows must agree (processes may come and go between).
  const auto windows_of = [](const std::string& json) {
    const auto start = json.find("\"windows\":");
    return json.substr(start, json.find(",\"idle\":") - start);
  };
  const bool same = windows_of(computer_json()) == windows_of(read_whole(lasting.get()));
  whole.print("read whole:");
  unchanged.print("nothing changed:");
  retitled.print("one window retitled:");
  // As the page asks: once a second; kept browser addresses expire and are read again meanwhile.
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    time_once(paced, computer_json);
  }
  paced.print("once a second, unchanged:");
  // A window that changed between the two readings (a clock in a title) also shows here as NO.
  std::printf("computer, kept windows equal a whole reading's: %s\n", same ? "yes" : "NO");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zelkin-probe-bench computer|computer-kept|screens|screens-unchanged N | window_top N TITLE | "
                 "listener SECONDS\n");
    return 1;
  }
  const std::string what = argv[1];
  const int n = std::max(1, std::atoi(argv[2]));
  zelkin::probe::keep_reply_buffers();  // as the program does
  if (what == "computer") return bench_computer(n);
  if (what == "computer-kept") {
    Timed kept;
    for (int i = 0; i <= n; ++i) time_once(kept, zelkin::probe::computer_json);
    kept.print("nothing changed:");
    return 0;
  }
  if (what == "screens") {
    // As the program takes them: into a reply buffer kept between calls. One warm-up call: the
    // first one also opens the connection and the shared memory.
    const auto pack = [] {
      std::vector<std::uint8_t> reply = zelkin::probe::take_reply_buffer();
      zelkin::probe::screens_reply_into(std::nullopt, reply);
      const std::size_t size = reply.size();
      zelkin::probe::give_back_reply_buffer(std::move(reply));
      return size;
    };
    std::size_t size = pack();
    std::vector<double> wall, cpu;
    const double compositor_start = compositor_cpu_ms();
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_ms();
      size = pack();
      cpu.push_back(process_cpu_ms() - cpu_start);
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%s: median wall %.2f ms, median CPU %.2f ms (%d rounds, reply %zu bytes%s)\n", what.c_str(),
                median(wall), median(cpu), n, size, compositor_share(compositor_start, n).c_str());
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
    const double compositor_start = compositor_cpu_ms();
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
                "last reply %zu bytes%s)\n",
                median(wall), median(cpu), n, unchanged, screens, reply.size(),
                compositor_share(compositor_start, n).c_str());
    return 0;
  }
  if (what == "screens-changing" && argc == 4) {
    // A window that changes once a round (SIGUSR2 to the pattern window PID), then the page's call a
    // little over a second later: every reply should hold a new picture.
    const int window = std::atoi(argv[3]);
    auto reply = zelkin::probe::screens_reply(0);
    std::vector<double> wall, cpu, round_cpu;
    std::size_t changed = 0;
    // The compositor's CPU here includes drawing each change, which happens with or without pictures.
    const double compositor_start = compositor_cpu_ms();
    for (int i = 0; i < n; ++i) {
      const std::uint32_t since = static_cast<std::uint32_t>(reply[0]) | static_cast<std::uint32_t>(reply[1]) << 8 |
                                  static_cast<std::uint32_t>(reply[2]) << 16 | static_cast<std::uint32_t>(reply[3]) << 24;
      // The whole round's CPU also counts what our threads did with the frames as they came.
      const double round_start = process_cpu_ms();
      if (window > 0) kill(window, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_ms();
      reply = zelkin::probe::screens_reply(since);
      cpu.push_back(process_cpu_ms() - cpu_start);
      round_cpu.push_back(process_cpu_ms() - round_start);
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // One screen: changed when its width carries no unchanged flag.
      if (reply.size() >= 12 && (reply[11] & 0x80) == 0 && reply[4] == 1) ++changed;
    }
    std::printf("screens-changing: median wall %.2f ms, median CPU %.2f ms in the call, %.2f ms in the round "
                "(%d rounds, %zu new pictures%s)\n",
                median(wall), median(cpu), median(round_cpu), n, changed, compositor_share(compositor_start, n).c_str());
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
