// The screen capture on a real X server (a private Xvfb): screens nothing was drawn on are sent as
// unchanged, everything else as a real picture.
// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "linux/linux_platform.hpp"
#include "picture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelkin::probe::linux_x11 {
namespace {

// A private X server for this test program, picked by the server itself (-displayfd).
class PrivateDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    gchar* argv[] = {const_cast<gchar*>("Xvfb"), const_cast<gchar*>("-displayfd"), const_cast<gchar*>("1"),
                     const_cast<gchar*>("-screen"), const_cast<gchar*>("0"), const_cast<gchar*>("1280x480x24"),
                     const_cast<gchar*>("-nolisten"), const_cast<gchar*>("tcp"),
                     // Without it the server resets when its last client leaves, refusing the next.
                     const_cast<gchar*>("-noreset"), nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &server_, nullptr,
                                  &out, nullptr, nullptr))
      return;  // the tests say so
    std::string number;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') number += c;
    close(out);
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    started_ = !number.empty();
  }
  void TearDown() override {
    if (server_) {
      kill(server_, SIGTERM);
      g_spawn_close_pid(server_);
    }
  }
  static bool started_;

 private:
  GPid server_ = 0;
};
bool PrivateDisplay::started_ = false;

const auto* const display_environment = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// One lasting capture, as the program keeps it between the page's readings.
struct LastingCapture {
  std::unique_ptr<x11::Connection> connection = x11::Connection::open();
  ShmCache cache;
  DamageWatch watch;
  ScreenHistory history;
  std::uint32_t held = 0;  // the generation the caller holds

  ScreenReply read(std::optional<std::uint32_t> since) {
    X11ScreenCapturer capturer(connection.get(), &cache, &watch);
    ScreenReply reply = capture_screens(capturer, &history, since);
    held = reply.generation;
    return reply;
  }
  ScreenReply next() { return read(held); }
};

// "U" for a screen sent as unchanged, "P" for a real picture, in reply order.
std::string shape(const ScreenReply& reply) {
  std::string out;
  for (const auto& screen : reply.screens) out += screen.unchanged ? 'U' : 'P';
  return out;
}

// A client of its own, as another program drawing on the screen.
struct Painter {
  Display* display = XOpenDisplay(nullptr);
  Window window = 0;
  GC gc = nullptr;

  Painter(int x, int y, unsigned width, unsigned height) {
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
    XMapWindow(display, window);
    gc = XCreateGC(display, window, 0, nullptr);
    XSync(display, False);
  }
  ~Painter() {
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  void fill(unsigned long colour, int x, int y, unsigned width, unsigned height) {
    XSetForeground(display, gc, colour);
    XFillRectangle(display, window, gc, x, y, width, height);
    XSync(display, False);
  }
};

class ScreenChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateDisplay::started_) GTEST_SKIP() << "Xvfb is needed for this test (apt-get install xvfb)";
    ASSERT_NE(capture.connection, nullptr);
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(capture.connection->display(), &event_base, &error_base))
      GTEST_SKIP() << "this X server has no Damage extension";
  }
  LastingCapture capture;
};

TEST_F(ScreenChanges, DrawnScreensArePicturedAndUntouchedOnesAreNot) {
  Painter painter(100, 100, 300, 200);
  const ScreenReply first = capture.read(0);
  ASSERT_EQ(shape(first), "P");
  EXPECT_EQ(first.screens[0].picture.width, 640u);
  EXPECT_EQ(first.screens[0].picture.height, 240u);

  EXPECT_EQ(shape(capture.next()), "U") << "nothing was drawn";
  const ScreenReply still = capture.next();
  EXPECT_EQ(shape(still), "U") << "nothing was drawn since the unchanged reading either";
  EXPECT_EQ(still.screens[0].picture.width, 640u);
  EXPECT_EQ(still.screens[0].picture.height, 240u);

  painter.fill(0xFFFFFF, 0, 0, 300, 200);
  const ScreenReply drawn = capture.next();
  ASSERT_EQ(shape(drawn), "P");
  EXPECT_NE(drawn.screens[0].picture.rgba, first.screens[0].picture.rgba);
  EXPECT_EQ(shape(capture.next()), "U");

  // A window that appears is drawn too.
  { Painter other(700, 50, 100, 100); }
  EXPECT_EQ(shape(capture.next()), "P");

  // A caller that holds nothing (a reloaded page) gets the real picture.
  EXPECT_EQ(shape(capture.read(0)), "P");
  EXPECT_EQ(shape(capture.read(std::nullopt)), "P");
}

TEST_F(ScreenChanges, OnlyTheMonitorDrawnOnIsPictured) {
  Display* display = capture.connection->display();
  capture.read(0);
  // Two monitors side by side, as a new layout: every screen is pictured once.
  const auto add_monitor = [&](const char* name, int x, int width) {
    XRRMonitorInfo monitor{};
    monitor.name = XInternAtom(display, name, False);
    monitor.x = x;
    monitor.y = 0;
    monitor.width = width;
    monitor.height = 480;
    monitor.mwidth = width / 4;
    monitor.mheight = 120;
    monitor.noutput = 0;  // none: a monitor of its own beside the screen's
    XRRSetMonitor(display, DefaultRootWindow(display), &monitor);
  };
  add_monitor("LEFT", 0, 640);
  add_monitor("RIGHT", 640, 640);
  XSync(display, False);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors) XRRFreeMonitors(monitors);
  if (count < 2) GTEST_SKIP() << "this X server does not take monitors of its own";
  const std::string all_real(static_cast<std::size_t>(count), 'P');
  const std::string all_unchanged(static_cast<std::size_t>(count), 'U');
  EXPECT_EQ(shape(capture.next()), all_real) << "a new layout pictures every screen";
  EXPECT_EQ(shape(capture.next()), all_unchanged);

  {
    Painter right(900, 100, 50, 50);  // on the right half only
    const ScreenReply reply = capture.next();
    // The screen-wide monitor (when listed) and RIGHT changed; LEFT did not.
    X11ScreenCapturer capturer(capture.connection.get());
    const auto listed = capturer.monitors();
    ASSERT_TRUE(listed);
    ASSERT_EQ(reply.screens.size(), listed->size());
    int unchanged = 0;
    for (const auto& screen : reply.screens) unchanged += screen.unchanged;
    EXPECT_EQ(unchanged, 1) << shape(reply);
  }

  XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, "LEFT", False));
  XRRDeleteMonitor(display, DefaultRootWindow(display), XInternAtom(display, "RIGHT", False));
  XSync(display, False);
  EXPECT_EQ(shape(capture.next()), "P") << "back to one monitor: a new layout again";
}

}  // namespace
}  // namespace zelkin::probe::linux_x11
