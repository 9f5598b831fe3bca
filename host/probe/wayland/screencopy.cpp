// Pictures on wlroots compositors by the screencopy protocol. One lasting connection of its own
// serves the page's once-a-second calls: each output keeps its shared-memory buffer, and after a
// reading each output gets a "copy with damage" request that the compositor answers only once
// something was drawn on it; a request still unanswered at the next reading means the output is
// unchanged. That request writes into the output's buffer, which the reading no longer needs.
#include "pictures.hpp"

#include "../platform.hpp"
#include "picture_logic.hpp"
#include "wayland_platform.hpp"

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace zelkin::probe::wayland {

namespace {

using Clock = std::chrono::steady_clock;
// A compositor renders the frame a copy waits for within a few frames; one that takes longer is stuck.
constexpr auto frame_limit = std::chrono::milliseconds(2000);
constexpr auto first_watch_limit = std::chrono::milliseconds(500);
// wl_shm pools are sized by a signed 32-bit integer.
constexpr std::uint64_t largest_buffer = 0x7fffffff;

// The 4-byte formats the probe reads; wl_shm names them by their little-endian words, so ARGB8888
// lies in memory as B, G, R, A.
std::optional<std::pair<ChannelOrder, bool>> layout_of(std::uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888: return std::pair{ChannelOrder::bgra, false};
    case WL_SHM_FORMAT_XRGB8888: return std::pair{ChannelOrder::bgra, true};
    case WL_SHM_FORMAT_ABGR8888: return std::pair{ChannelOrder::rgba, false};
    case WL_SHM_FORMAT_XBGR8888: return std::pair{ChannelOrder::rgba, true};
    default: return std::nullopt;
  }
}

// One shared-memory buffer, kept for the next picture of the same layout; its mapping is kept while
// large enough.
class ShmBuffer {
 public:
  ShmBuffer() = default;
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;
  ~ShmBuffer() { release(); }

  wl_buffer* prepare(wl_shm* shm, std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    const std::uint64_t bytes = std::uint64_t{stride} * height;
    if (bytes == 0 || bytes > largest_buffer) return nullptr;
    if (bytes > capacity_) {
      release();
      fd_ = memfd_create("zelkin-picture", MFD_CLOEXEC);
      if (fd_ < 0) return nullptr;
      if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return release(), nullptr;
      void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (map == MAP_FAILED) return release(), nullptr;
      map_ = static_cast<std::uint8_t*>(map);
      capacity_ = bytes;
      pool_ = wl_shm_create_pool(shm, fd_, static_cast<std::int32_t>(bytes));
    }
    if (buffer_ && format == format_ && width == width_ && height == height_ && stride == stride_) return buffer_;
    if (buffer_) wl_buffer_destroy(buffer_);
    buffer_ = wl_shm_pool_create_buffer(pool_, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                        static_cast<std::int32_t>(stride), format);
    format_ = format, width_ = width, height_ = height, stride_ = stride;
    return buffer_;
  }
  std::uint8_t* data() const { return map_; }
  wl_buffer* buffer() const { return buffer_; }

 private:
  void release() {
    if (buffer_) wl_buffer_destroy(buffer_);
    if (pool_) wl_shm_pool_destroy(pool_);
    if (map_) munmap(map_, capacity_);
    if (fd_ >= 0) close(fd_);
    buffer_ = nullptr, pool_ = nullptr, map_ = nullptr, fd_ = -1, capacity_ = 0;
  }
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::uint64_t capacity_ = 0;
  wl_shm_pool* pool_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  std::uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
};

// One screencopy frame and what the compositor told of it.
struct Frame {
  enum class State { waiting, ready, failed };
  explicit Frame(zwlr_screencopy_frame_v1* proxy) : proxy(proxy) {
    zwlr_screencopy_frame_v1_add_listener(proxy, &listener, this);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { zwlr_screencopy_frame_v1_destroy(proxy); }

  zwlr_screencopy_frame_v1* proxy;
  bool shm_offered = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool told = false;  // every buffer kind was told (buffer_done; before version 3, the buffer event)
  std::uint32_t flags = 0;
  State state = State::waiting;

  static constexpr zwlr_screencopy_frame_v1_listener listener{
      [](void* data, zwlr_screencopy_frame_v1* proxy, std::uint32_t format, std::uint32_t width, std::uint32_t height,
         std::uint32_t stride) {
        auto& frame = *static_cast<Frame*>(data);
        frame.shm_offered = true;
        frame.format = format, frame.width = width, frame.height = height, frame.stride = stride;
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(proxy)) < 3) frame.told = true;
      },
      [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) { static_cast<Frame*>(data)->flags = flags; },
      [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<Frame*>(data)->state = State::ready;
      },
      [](void* data, zwlr_screencopy_frame_v1*) {
        auto& frame = *static_cast<Frame*>(data);
        frame.state = State::failed;
        frame.told = true;
      },
      [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
      [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
      [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->told = true; }};
};

struct Output {
  std::uint32_t global = 0;  // the registry's name
  std::uint32_t id = 0;      // ours, never reused
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  Area logical;
  bool position_known = false, size_known = false;
  bool gone = false;  // removed by the compositor; cleared away at the next call
  ShmBuffer buffer;
  bool captured = false;  // the buffer holds the layout of a whole-output picture
  std::unique_ptr<Frame> watch;
  bool primed = false;  // a watch was answered: the compositor's count of what was drawn has begun

  ~Output() {
    watch.reset();
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (proxy) wl_output_destroy(proxy);
  }
};

constexpr wl_output_listener output_listener{
    [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*, const char*,
       std::int32_t) {},
    [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](void*, wl_output*) {},
    [](void*, wl_output*, std::int32_t) {},
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {}};

constexpr zxdg_output_v1_listener xdg_output_listener{
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
      auto& output = *static_cast<Output*>(data);
      output.logical.x = x, output.logical.y = y, output.position_known = true;
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
      auto& output = *static_cast<Output*>(data);
      output.logical.width = width, output.logical.height = height, output.size_known = true;
    },
    [](void*, zxdg_output_v1*) {},
    [](void*, zxdg_output_v1*, const char*) {},
    [](void*, zxdg_output_v1*, const char*) {}};

// A compositor callback must not let an exception (an allocation failure) unwind into libwayland.
template <typename Body>
void guarded(Body body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

class Session {
 public:
  static std::unique_ptr<Session> open() {
    std::unique_ptr<Session> session(new Session);
    if (!session->start()) return nullptr;
    return session;
  }
  ~Session() {
    outputs_.clear();
    window_buffer_.reset();
    if (xdg_manager_) zxdg_output_manager_v1_destroy(xdg_manager_);
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    if (shm_) wl_shm_destroy(shm_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

  bool alive() const { return wl_display_get_error(display_) == 0; }

  // The outputs now, in the order the compositor announced them.
  std::optional<std::vector<std::uint32_t>> outputs() {
    if (!round_trip()) return std::nullopt;
    std::erase_if(outputs_, [](const auto& output) { return output->gone; });
    std::vector<std::uint32_t> ids;
    for (const auto& output : outputs_) ids.push_back(output->id);
    return ids;
  }

  // Per output of `ids`, whether it may have changed since its watch was set; nothing when the
  // compositor cannot tell damage.
  std::optional<std::vector<bool>> changed(const std::vector<std::uint32_t>& ids) {
    if (manager_version_ < 2 || !round_trip()) return std::nullopt;
    std::vector<bool> changed;
    for (const std::uint32_t id : ids) {
      Output* output = find(id);
      const bool waiting = output && output->watch && output->watch->state == Frame::State::waiting;
      changed.push_back(!waiting);
      if (output && output->watch && !waiting) output->watch.reset();
    }
    return changed;
  }

  std::optional<CapturedImage> capture_output(std::uint32_t id) {
    Output* output = find(id);
    if (!output || output->gone) return std::nullopt;
    // Its buffer is about to be written: a watch still waiting must not write into it later.
    output->watch.reset();
    output->captured = false;
    Frame frame(zwlr_screencopy_manager_v1_capture_output(manager_, 0, output->proxy));
    auto image = copy(frame, output->buffer);
    output->captured = image.has_value();
    return image;
  }

  // The part of a window (layout coordinates) on the output holding most of it.
  std::optional<CapturedImage> capture_area(const Area& area) {
    std::vector<Area> areas;
    std::vector<Output*> candidates;
    for (const auto& output : outputs_) {
      if (output->gone || !output->position_known || !output->size_known) continue;
      areas.push_back(output->logical);
      candidates.push_back(output.get());
    }
    const auto part = output_part(area, areas);
    if (!part) return std::nullopt;
    if (!window_buffer_) window_buffer_ = std::make_unique<ShmBuffer>();
    Frame frame(zwlr_screencopy_manager_v1_capture_output_region(manager_, 0, candidates[part->output]->proxy,
                                                                  part->area.x, part->area.y, part->area.width,
                                                                  part->area.height));
    return copy(frame, *window_buffer_);
  }

  // After a reading: every output pictured whole gets a watch that the compositor answers at the
  // next thing drawn on it. The compositor counts what was drawn since this client's last answered
  // watch, and before the first one, everything: an output's first watch is let through once.
  void watch_outputs() {
    if (manager_version_ < 2) return;
    arm_watches();
    std::vector<Output*> first;
    for (const auto& output : outputs_)
      if (output->watch && !output->primed) first.push_back(output.get());
    if (first.empty()) return;
    const auto answered = [&] {
      return std::all_of(first.begin(), first.end(),
                         [](Output* o) { return !o->watch || o->watch->state != Frame::State::waiting; });
    };
    // A compositor that starts its count empty leaves the first watch waiting: it is kept as it is.
    (void)dispatch_until(answered, Clock::now() + first_watch_limit);
    for (Output* output : first) {
      output->primed = true;
      if (output->watch && output->watch->state != Frame::State::waiting) output->watch.reset();
    }
    arm_watches();
  }

 private:
  void arm_watches() {
    std::vector<Output*> armed;
    for (const auto& output : outputs_) {
      if (output->gone || output->watch || !output->captured) continue;
      output->watch = std::make_unique<Frame>(zwlr_screencopy_manager_v1_capture_output(manager_, 0, output->proxy));
      armed.push_back(output.get());
    }
    if (armed.empty()) return;
    const auto deadline = Clock::now() + frame_limit;
    if (!dispatch_until([&] { return std::all_of(armed.begin(), armed.end(), [](Output* o) { return o->watch->told; }); },
                        deadline)) {
      for (Output* output : armed) output->watch.reset();
      return;
    }
    for (Output* output : armed) {
      Frame& watch = *output->watch;
      // Written only into the buffer of the layout pictured last; a changed layout is a change.
      wl_buffer* buffer = output->buffer.buffer();
      if (watch.state == Frame::State::failed || !watch.shm_offered || !buffer ||
          output->buffer.prepare(shm_, watch.format, watch.width, watch.height, watch.stride) != buffer) {
        output->watch.reset();
        output->captured = false;
        continue;
      }
      zwlr_screencopy_frame_v1_copy_with_damage(watch.proxy, buffer);
    }
    wl_display_flush(display_);
  }

  Session() = default;

  bool start() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return false;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener, this);
    if (wl_display_roundtrip(display_) < 0 || !manager_ || !shm_) return false;
    // The outputs' places in the layout, for windows.
    return wl_display_roundtrip(display_) >= 0;
  }

  Output* find(std::uint32_t id) {
    for (const auto& output : outputs_)
      if (output->id == id) return output.get();
    return nullptr;
  }

  void add_output(wl_registry* registry, std::uint32_t name) {
    auto output = std::make_unique<Output>();
    output->global = name;
    output->id = next_id_++;
    output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    wl_output_add_listener(output->proxy, &output_listener, output.get());
    if (xdg_manager_) watch_layout(*output);
    outputs_.push_back(std::move(output));
  }

  void watch_layout(Output& output) {
    output.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, output.proxy);
    zxdg_output_v1_add_listener(output.xdg, &xdg_output_listener, &output);
  }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto& self = *static_cast<Session*>(data);
    guarded([&] {
      const std::string_view which = interface;
      if (which == zwlr_screencopy_manager_v1_interface.name && !self.manager_) {
        self.manager_version_ = std::min<std::uint32_t>(version, 3);
        self.manager_ = static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self.manager_version_));
      } else if (which == wl_shm_interface.name && !self.shm_) {
        self.shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (which == zxdg_output_manager_v1_interface.name && !self.xdg_manager_) {
        self.xdg_manager_ = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
        for (const auto& output : self.outputs_)
          if (!output->xdg) self.watch_layout(*output);
      } else if (which == wl_output_interface.name) {
        self.add_output(registry, name);
      }
    });
  }

  static void global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto& self = *static_cast<Session*>(data);
    for (const auto& output : self.outputs_)
      if (output->global == name) output->gone = true;
  }

  static constexpr wl_registry_listener registry_listener{global, global_remove};

  bool round_trip() {
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    static constexpr wl_callback_listener listener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    const bool answered = dispatch_until([&] { return done; }, Clock::now() + frame_limit);
    wl_callback_destroy(callback);
    return answered;
  }

  // Reads and dispatches the compositor's events until `done` holds, the deadline passes or the
  // connection fails.
  bool dispatch_until(const std::function<bool()>& done, Clock::time_point deadline) {
    for (;;) {
      if (wl_display_dispatch_pending(display_) < 0) return false;
      if (done()) return true;
      while (wl_display_prepare_read(display_) != 0)
        if (wl_display_dispatch_pending(display_) < 0) return false;
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        wl_display_cancel_read(display_);
        return false;
      }
      pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
      const int ready = poll(&fd, 1, static_cast<int>(left));
      if (ready <= 0) {
        wl_display_cancel_read(display_);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        continue;  // the deadline is checked above
      }
      if (wl_display_read_events(display_) < 0) return false;
    }
  }

  std::optional<CapturedImage> copy(Frame& frame, ShmBuffer& buffer) {
    const auto deadline = Clock::now() + frame_limit;
    if (!dispatch_until([&] { return frame.told; }, deadline)) return std::nullopt;
    if (frame.state == Frame::State::failed || !frame.shm_offered) return std::nullopt;
    const auto layout = layout_of(frame.format);
    if (!layout || frame.width == 0 || frame.height == 0 || frame.stride / 4 < frame.width) return std::nullopt;
    wl_buffer* target = buffer.prepare(shm_, frame.format, frame.width, frame.height, frame.stride);
    if (!target) return std::nullopt;
    zwlr_screencopy_frame_v1_copy(frame.proxy, target);
    if (!dispatch_until([&] { return frame.state != Frame::State::waiting; }, deadline)) return std::nullopt;
    if (frame.state != Frame::State::ready) return std::nullopt;
    std::uint8_t* data = buffer.data();
    if (frame.flags & 1u) {  // y_invert: rows bottom to top
      std::vector<std::uint8_t> row(frame.stride);
      for (std::uint32_t top = 0, bottom = frame.height - 1; top < bottom; ++top, --bottom) {
        std::memcpy(row.data(), data + std::size_t{top} * frame.stride, frame.stride);
        std::memcpy(data + std::size_t{top} * frame.stride, data + std::size_t{bottom} * frame.stride, frame.stride);
        std::memcpy(data + std::size_t{bottom} * frame.stride, row.data(), frame.stride);
      }
    }
    // Valid until the next picture into the same buffer.
    return CapturedImage{nullptr, PixelView{data, frame.width, frame.height, frame.stride, layout->first, layout->second}};
  }

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  std::uint32_t manager_version_ = 0;
  zxdg_output_manager_v1* xdg_manager_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::unique_ptr<ShmBuffer> window_buffer_;
  std::uint32_t next_id_ = 1;
};

// The capture interface over a session; without one (no compositor, no screencopy) every query
// fails. With `watch`, the outputs pictured get their watch when the reading is done.
class ScreencopyCapturer final : public ScreenCapturer {
 public:
  ScreencopyCapturer(Session* session, bool watch) : session_(session), watch_(watch) {}
  ~ScreencopyCapturer() override {
    if (session_ && watch_) session_->watch_outputs();
  }
  std::optional<std::vector<std::uint32_t>> monitors() override {
    if (!session_) return std::nullopt;
    auto ids = session_->outputs();
    if (ids) listed_ = *ids;
    return ids;
  }
  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override {
    if (!session_) return std::nullopt;
    return session_->capture_output(monitor);
  }
  std::optional<std::vector<bool>> changed_monitors() override {
    if (!session_ || !watch_) return std::nullopt;
    return session_->changed(listed_);
  }
  std::optional<std::vector<Window>> windows() override {
    if (!session_) return std::nullopt;
    const auto tree = sway_tree_json();
    if (!tree) return std::nullopt;
    auto parsed = parse_sway_windows(*tree);
    if (!parsed) return std::nullopt;
    const std::int64_t own = getpid();
    windows_.clear();
    std::vector<Window> listed;
    for (auto& window : *parsed) {
      if (window.pid == own) continue;  // this program's own windows are never pictured
      windows_.push_back(std::move(window));
      listed.push_back({static_cast<std::uint32_t>(windows_.size())});
    }
    return listed;
  }
  std::optional<std::string> window_title(const Window& window) override {
    const SwayWindow* found = find(window);
    if (!found) return std::nullopt;
    return found->title;
  }
  std::optional<bool> window_minimised(const Window& window) override {
    const SwayWindow* found = find(window);
    if (!found) return std::nullopt;
    return !found->visible;  // sway has no minimising: a window out of sight counts as minimised
  }
  std::optional<CapturedImage> capture_window(const Window& window) override {
    const SwayWindow* found = find(window);
    if (!found || !session_ || !session_->outputs()) return std::nullopt;
    return session_->capture_area(found->area);
  }

 private:
  const SwayWindow* find(const Window& window) const {
    if (window.id == 0 || window.id > windows_.size()) return nullptr;
    return &windows_[window.id - 1];
  }
  Session* session_;
  bool watch_;
  std::vector<std::uint32_t> listed_;
  std::vector<SwayWindow> windows_;
};

// The session the page's calls share; a call that overlaps another opens its own.
struct Lasting {
  std::mutex mutex;
  std::unique_ptr<Session> session;
  ScreenHistory history;
};

Lasting& lasting() {
  static Lasting& kept = *new Lasting;
  return kept;
}

Session* lasting_session(Lasting& kept) {
  if (kept.session && !kept.session->alive()) kept.session.reset();
  if (!kept.session) kept.session = Session::open();
  return kept.session.get();
}

}  // namespace

bool screencopy_offered() {
  // A compositor's protocols do not change while it runs: asked once, again only while none answers.
  static std::mutex mutex;
  static std::optional<bool> offered;
  std::lock_guard lock(mutex);
  if (!offered) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    bool found = false;
    wl_registry* registry = wl_display_get_registry(display);
    static constexpr wl_registry_listener listener{
        [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
          if (std::string_view(interface) == zwlr_screencopy_manager_v1_interface.name) *static_cast<bool*>(data) = true;
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &found);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered) return false;
    offered = found;
  }
  return *offered;
}

ScreenReply screens_reply(std::optional<std::uint32_t> since) {
  Lasting& kept = lasting();
  std::unique_lock lock(kept.mutex, std::try_to_lock);
  if (!lock) {
    auto session = Session::open();
    ScreencopyCapturer capturer(session.get(), false);
    return capture_screens(capturer, nullptr, std::nullopt);
  }
  ScreenReply reply;
  {
    ScreencopyCapturer capturer(lasting_session(kept), true);
    reply = capture_screens(capturer, &kept.history, since);
  }
  return reply;
}

std::vector<Picture> window_top(const std::string& title) {
  Lasting& kept = lasting();
  std::unique_lock lock(kept.mutex, std::try_to_lock);
  if (!lock) {
    auto session = Session::open();
    ScreencopyCapturer capturer(session.get(), false);
    return capture_window_top(capturer, title);
  }
  ScreencopyCapturer capturer(lasting_session(kept), false);
  return capture_window_top(capturer, title);
}

}  // namespace zelkin::probe::wayland
