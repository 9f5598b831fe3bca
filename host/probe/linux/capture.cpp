#include "linux_platform.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace zelkin::probe::linux_x11 {

namespace {

int shift_of(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int bits_of(unsigned long mask) {
  int bits = 0;
  for (; mask; mask >>= 1) bits += static_cast<int>(mask & 1);
  return bits;
}

// Converts an XImage of any TrueColor layout into RGBA, pixel by pixel: the slow path for
// displays whose pixels are not 32-bit 8-8-8.
Picture convert_slowly(XImage* image, const Visual* visual) {
  Picture picture;
  picture.width = static_cast<std::uint32_t>(image->width);
  picture.height = static_cast<std::uint32_t>(image->height);
  picture.rgba.resize(std::size_t{picture.width} * picture.height * 4);
  const unsigned long red_mask = visual->red_mask, green_mask = visual->green_mask, blue_mask = visual->blue_mask;
  const int rs = shift_of(red_mask), gs = shift_of(green_mask), bs = shift_of(blue_mask);
  const int rb = bits_of(red_mask), gb = bits_of(green_mask), bb = bits_of(blue_mask);
  const auto scale = [](unsigned long value, int bits) -> std::uint8_t {
    if (bits <= 0) return 0;
    const unsigned long top = (1ul << bits) - 1;
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
  };
  std::uint8_t* out = picture.rgba.data();
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(image, x, y);
      out[0] = scale((pixel & red_mask) >> rs, rb);
      out[1] = scale((pixel & green_mask) >> gs, gb);
      out[2] = scale((pixel & blue_mask) >> bs, bb);
      out[3] = 255;
    }
  }
  return picture;
}

// Keeps a captured XImage (and its shared memory, if any) alive while its pixels are read.
struct HeldImage {
  XImage* image = nullptr;
  char* shared = nullptr;     // our own segment, detached here
  bool borrowed = false;      // pixels in a cached segment that outlives this image
  HeldImage() = default;
  HeldImage(const HeldImage&) = delete;
  HeldImage& operator=(const HeldImage&) = delete;
  ~HeldImage() {
    if (shared) shmdt(shared);
    if (image) {
      if (shared || borrowed) image->data = nullptr;
      XDestroyImage(image);
    }
  }
};

// The pixels of a captured XImage: handed over as they lie where the layout is the usual 32-bit
// BGRX/BGRA one, else converted.
std::optional<CapturedImage> hand_over(std::shared_ptr<HeldImage> held, const Visual* visual, int depth) {
  XImage* image = held->image;
  const bool usual = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual->red_mask == 0xFF0000 &&
                     visual->green_mask == 0x00FF00 && visual->blue_mask == 0x0000FF;
  if (!usual) return captured(convert_slowly(image, visual));
  PixelView pixels{reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::uint32_t>(image->width),
                   static_cast<std::uint32_t>(image->height), static_cast<std::size_t>(image->bytes_per_line),
                   ChannelOrder::bgra, depth != 32};
  return CapturedImage{std::move(held), pixels};
}

// One area of a drawable through shared memory, or through the wire where shared memory is
// unavailable (a remote display).
std::optional<CapturedImage> grab(x11::Connection& connection, Drawable drawable, Visual* visual, int depth, int x,
                                  int y, unsigned width, unsigned height, ShmCache* cache = nullptr) {
  Display* display = connection.display();
  if (width == 0 || height == 0) return captured(Picture{width, height, {}});
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) return std::nullopt;
  if (cache && XShmQueryExtension(display)) {
    auto held = std::make_shared<HeldImage>();
    XShmSegmentInfo probe_info{};
    held->image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &probe_info,
                                  width, height);
    if (held->image) {
      const std::size_t bytes = static_cast<std::size_t>(held->image->bytes_per_line) * held->image->height;
      if (XShmSegmentInfo* segment = cache->prepare(connection, bytes)) {
        held->image->data = segment->shmaddr;
        held->image->obdata = reinterpret_cast<XPointer>(segment);
        held->borrowed = true;
        connection.take_error();
        if (XShmGetImage(display, drawable, held->image, x, y, AllPlanes) && !connection.sync_failed())
          return hand_over(std::move(held), visual, depth);
      }
    }
  }
  if (XShmQueryExtension(display)) {
    auto held = std::make_shared<HeldImage>();
    XShmSegmentInfo segment{};
    held->image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                                  width, height);
    if (held->image) {
      segment.shmid = shmget(IPC_PRIVATE,
                             static_cast<std::size_t>(held->image->bytes_per_line) * held->image->height,
                             IPC_CREAT | 0600);
      if (segment.shmid >= 0) {
        void* address = shmat(segment.shmid, nullptr, 0);
        // Marked for removal at once, so a crash leaves no segment behind.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (address != reinterpret_cast<void*>(-1)) {
          held->shared = segment.shmaddr = held->image->data = static_cast<char*>(address);
          segment.readOnly = False;
          connection.take_error();
          bool got = false;
          if (XShmAttach(display, &segment)) {
            got = XShmGetImage(display, drawable, held->image, x, y, AllPlanes) && !connection.sync_failed();
            // The server is done with the segment; our mapping keeps the pixels.
            XShmDetach(display, &segment);
            XSync(display, False);
            connection.take_error();
          }
          if (got) return hand_over(std::move(held), visual, depth);
        }
      }
    }
  }
  connection.take_error();
  auto held = std::make_shared<HeldImage>();
  held->image = XGetImage(display, drawable, x, y, width, height, AllPlanes, ZPixmap);
  if (!held->image || connection.take_error()) return std::nullopt;
  return hand_over(std::move(held), visual, depth);
}

// Whether nothing covers the top-level window `outer` (a child of the root) and it lies wholly on
// the screen: then what the screen shows of it is the window's own picture.
bool wholly_visible(x11::Connection& connection, ::Window outer, const XWindowAttributes& attributes) {
  Display* display = connection.display();
  const long left = attributes.x, top = attributes.y;
  const long right = left + attributes.width + 2L * attributes.border_width;
  const long bottom = top + attributes.height + 2L * attributes.border_width;
  const int screen = DefaultScreen(display);
  if (left < 0 || top < 0 || right > DisplayWidth(display, screen) || bottom > DisplayHeight(display, screen))
    return false;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  connection.take_error();
  if (!XQueryTree(display, connection.root(), &root, &parent, &children, &count) || connection.take_error())
    return false;
  // Children come bottom to top: every mapped window after `outer` is above it.
  bool above = false;
  bool covered = false;
  for (unsigned i = 0; i < count && !covered; ++i) {
    if (children[i] == outer) {
      above = true;
      continue;
    }
    if (!above) continue;
    XWindowAttributes other;
    if (!XGetWindowAttributes(display, children[i], &other) || connection.take_error()) continue;
    if (other.map_state != IsViewable || other.c_class == InputOnly) continue;
    const long other_right = other.x + other.width + 2L * other.border_width;
    const long other_bottom = other.y + other.height + 2L * other.border_width;
    covered = other.x < right && other_right > left && other.y < bottom && other_bottom > top;
  }
  if (children) XFree(children);
  return above && !covered;
}

}  // namespace

ShmCache::~ShmCache() { release(); }

void ShmCache::release() {
  if (capacity_ && info_.shmaddr) shmdt(info_.shmaddr);
  info_ = {};
  capacity_ = 0;
  attached_to_ = nullptr;
}

XShmSegmentInfo* ShmCache::prepare(x11::Connection& connection, std::size_t bytes) {
  Display* display = connection.display();
  if (capacity_ < bytes) {
    if (attached_to_ == display) {
      XShmDetach(display, &info_);
      XSync(display, False);
      connection.take_error();
    }
    release();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);  // gone with the last detach, also after a crash
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    info_.shmid = id;
    info_.shmaddr = static_cast<char*>(address);
    info_.readOnly = False;
    capacity_ = bytes;
  }
  if (attached_to_ != display) {
    connection.take_error();
    if (!XShmAttach(display, &info_) || connection.sync_failed()) return nullptr;
    attached_to_ = display;
  }
  return &info_;
}

std::optional<std::vector<std::uint32_t>> X11ScreenCapturer::monitors() {
  if (!connection_) return std::nullopt;
  Display* display = connection_->display();
  int event_base = 0;
  int error_base = 0;
  areas_.clear();
  if (XRRQueryExtension(display, &event_base, &error_base)) {
    int count = 0;
    connection_->take_error();
    XRRMonitorInfo* monitors = XRRGetMonitors(display, connection_->root(), True, &count);
    if (monitors && !connection_->take_error()) {
      for (int i = 0; i < count; ++i)
        areas_.push_back({monitors[i].x, monitors[i].y, static_cast<unsigned>(monitors[i].width),
                          static_cast<unsigned>(monitors[i].height)});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (areas_.empty()) {
    // No RandR (or no monitor reported): the whole screen is the one monitor.
    const int screen = DefaultScreen(display);
    areas_.push_back({0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
                      static_cast<unsigned>(DisplayHeight(display, screen))});
  }
  std::vector<std::uint32_t> handles(areas_.size());
  for (std::uint32_t i = 0; i < handles.size(); ++i) handles[i] = i;
  return handles;
}

std::optional<CapturedImage> X11ScreenCapturer::capture_monitor(std::uint32_t monitor) {
  if (!connection_ || monitor >= areas_.size()) return std::nullopt;
  Display* display = connection_->display();
  const int screen = DefaultScreen(display);
  MonitorArea area = areas_[monitor];
  // A monitor reaching past the screen (a stale layout) is cut to what is there.
  const int screen_width = DisplayWidth(display, screen);
  const int screen_height = DisplayHeight(display, screen);
  if (area.x < 0 || area.y < 0 || area.x >= screen_width || area.y >= screen_height) return std::nullopt;
  area.width = std::min<unsigned>(area.width, static_cast<unsigned>(screen_width - area.x));
  area.height = std::min<unsigned>(area.height, static_cast<unsigned>(screen_height - area.y));
  return grab(*connection_, connection_->root(), DefaultVisual(display, screen), DefaultDepth(display, screen),
              area.x, area.y, area.width, area.height, cache_);
}

std::optional<std::vector<bool>> X11ScreenCapturer::changed_monitors() {
  if (!connection_ || !watch_) return std::nullopt;
  return watch_->take(*connection_, areas_);
}

void DamageWatch::forget(x11::Connection& connection) {
  Display* display = connection.display();
  if (display_ == display) {
    if (damage_) XDamageDestroy(display, damage_);
    if (region_) XFixesDestroyRegion(display, region_);
    XSync(display, False);
    connection.take_error();
  }
  damage_ = 0;
  region_ = 0;
  areas_.clear();
}

std::optional<std::vector<bool>> DamageWatch::take(x11::Connection& connection,
                                                  const std::vector<MonitorArea>& areas) {
  Display* display = connection.display();
  if (display_ != display) {
    // Another connection: what was made on the old one went with it.
    damage_ = 0;
    region_ = 0;
    areas_.clear();
    unavailable_ = false;
    display_ = display;
  }
  if (unavailable_) return std::nullopt;
  if (!damage_) {
    int event_base = 0, error_base = 0;
    int damage_major = 1, damage_minor = 1, fixes_major = 2, fixes_minor = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base) ||
        !XFixesQueryExtension(display, &event_base, &error_base) ||
        !XDamageQueryVersion(display, &damage_major, &damage_minor) ||
        !XFixesQueryVersion(display, &fixes_major, &fixes_minor) || fixes_major < 2) {
      unavailable_ = true;
      return std::nullopt;
    }
    connection.take_error();
    damage_ = XDamageCreate(display, connection.root(), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display, nullptr, 0);
    // A new damage object starts as the whole root; this reading captures everything anyway.
    XDamageSubtract(display, damage_, None, None);
    if (connection.sync_failed()) {
      forget(connection);
      unavailable_ = true;
      return std::nullopt;
    }
    areas_ = areas;
    return std::nullopt;  // everything counts as drawn before the watch began
  }
  // Moves what was drawn into the region and clears it, so the next call counts from here; what is
  // drawn after this request is seen next time, also when it reaches this capture.
  connection.take_error();
  XDamageSubtract(display, damage_, None, region_);
  int count = 0;
  XRectangle* rectangles = XFixesFetchRegion(display, region_, &count);
  // The events only say that the damage stopped being empty; the region says the rest.
  XEvent event;
  while (XPending(display) > 0) XNextEvent(display, &event);
  if (connection.take_error() || (!rectangles && count != 0)) {
    if (rectangles) XFree(rectangles);
    forget(connection);
    return std::nullopt;
  }
  const bool same_areas = areas == areas_;
  areas_ = areas;
  std::vector<bool> changed(areas.size(), false);
  for (int r = 0; rectangles && r < count; ++r) {
    const long left = rectangles[r].x, top = rectangles[r].y;
    const long right = left + rectangles[r].width, bottom = top + rectangles[r].height;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const MonitorArea& a = areas[i];
      changed[i] = changed[i] || (left < a.x + static_cast<long>(a.width) && right > a.x &&
                                  top < a.y + static_cast<long>(a.height) && bottom > a.y);
    }
  }
  if (rectangles) XFree(rectangles);
  if (!same_areas) return std::nullopt;
  return changed;
}

std::optional<std::vector<ScreenCapturer::Window>> X11ScreenCapturer::windows() {
  if (!connection_) return std::nullopt;
  const auto clients = client_windows(*connection_);
  if (!clients) return std::nullopt;
  const pid_t own = getpid();
  std::vector<Window> windows;
  for (const auto& client : *clients) {
    if (client.pid == own) continue;  // this program's own windows are never pictured
    windows.push_back({static_cast<std::uint32_t>(client.id)});
  }
  return windows;
}

std::optional<std::string> X11ScreenCapturer::window_title(const Window& window) {
  if (!connection_) return std::nullopt;
  return linux_x11::window_title(*connection_, window.id);
}

std::optional<bool> X11ScreenCapturer::window_minimised(const Window& window) {
  if (!connection_) return std::nullopt;
  const auto state = connection_->cardinals(window.id, "_NET_WM_STATE", XA_ATOM);
  const Atom hidden = connection_->atom("_NET_WM_STATE_HIDDEN");
  if (state && std::find(state->begin(), state->end(), hidden) != state->end()) return true;
  const Atom wm_state = connection_->atom("WM_STATE");
  const auto icccm = connection_->cardinals(window.id, "WM_STATE", wm_state);
  if (icccm && !icccm->empty()) return (*icccm)[0] == IconicState;
  // Without either property the window is not minimised, provided it still exists.
  XWindowAttributes attributes;
  connection_->take_error();
  const Status exists = XGetWindowAttributes(connection_->display(), window.id, &attributes);
  if (!exists || connection_->take_error()) return std::nullopt;
  return false;
}

std::optional<CapturedImage> X11ScreenCapturer::capture_window(const Window& window) {
  if (!connection_) return std::nullopt;
  Display* display = connection_->display();
  // The whole outer area: the window manager's frame around the client, a child of the root.
  ::Window outer = window.id;
  for (;;) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    connection_->take_error();
    if (!XQueryTree(display, outer, &root, &parent, &children, &count) || connection_->take_error()) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    outer = parent;
  }
  XWindowAttributes attributes;
  connection_->take_error();
  if (!XGetWindowAttributes(display, outer, &attributes) || connection_->take_error()) return std::nullopt;
  if (attributes.map_state != IsViewable) return std::nullopt;

  int event_base = 0, error_base = 0, major = 0, minor = 2;
  const bool composite = XCompositeQueryExtension(display, &event_base, &error_base) &&
                         XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
  if (!composite) {
    // Without XComposite only what is visible can be had.
    return grab(*connection_, outer, attributes.visual, attributes.depth, 0, 0,
                static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height));
  }
  // Redirected windows keep their whole contents off screen, also where others cover them. Under a
  // compositing manager they already are; otherwise redirect for the length of this connection and
  // give the program a moment to repaint what was covered. Asking first keeps X errors (which go
  // through the process-wide handler) out of the usual path.
  const int screen = DefaultScreen(display);
  const std::string manager = "_NET_WM_CM_S" + std::to_string(screen);
  bool redirected = XGetSelectionOwner(display, connection_->atom(manager.c_str())) != None;
  // Without a compositing manager, a window nothing covers is taken as the screen shows it:
  // redirecting it would make it flash and cost a wait for its repaint.
  if (!redirected && wholly_visible(*connection_, outer, attributes)) {
    return grab(*connection_, outer, attributes.visual, attributes.depth, 0, 0,
                static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height));
  }
  const auto redirect = [&] {
    XCompositeRedirectWindow(display, outer, CompositeRedirectAutomatic);
    if (connection_->sync_failed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return true;
  };
  connection_->take_error();
  if (!redirected && !redirect()) return std::nullopt;
  Pixmap pixmap = XCompositeNameWindowPixmap(display, outer);
  if (connection_->sync_failed()) {
    // A compositor may leave some windows (full-screen ones) unredirected.
    if (redirected && redirect()) {
      pixmap = XCompositeNameWindowPixmap(display, outer);
      if (connection_->sync_failed()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  auto picture = grab(*connection_, pixmap, attributes.visual, attributes.depth, 0, 0,
                      static_cast<unsigned>(attributes.width + 2 * attributes.border_width),
                      static_cast<unsigned>(attributes.height + 2 * attributes.border_width));
  XFreePixmap(display, pixmap);
  XSync(display, False);
  connection_->take_error();
  return picture;
}

}  // namespace zelkin::probe::linux_x11
