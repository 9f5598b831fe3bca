// Mutter's screen casts: the D-Bus calls run on the calling worker thread (GDBus's shared session
// connection; the one signal waited for is taken on a private main context of that thread), the
// PipeWire streams on a loop thread of their own. Frames are resampled out of PipeWire's buffers as
// they come (at most one a second per monitor, as asked of Mutter) into a picture kept per monitor;
// a request copies the latest one into its reply. libpipewire is opened at run time, so the program also runs
// where it is not installed (pictures then come from the shell extension).
#include "gnome_screencast.hpp"

#include "../linux/linux_platform.hpp"
#include "../platform.hpp"
#include "gnome_logic.hpp"
#include "screencast_logic.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace zelkin::probe::wayland {

namespace {

constexpr int call_ms = 3000;
constexpr std::uint64_t node_wait_ms = 5000;
constexpr std::int64_t first_frame_wait_ns = 5'000'000'000;
constexpr const char* cast_name = "org.gnome.Mutter.ScreenCast";

// The functions of libpipewire-0.3 used here (the rest of its API is inline).
struct PipeWire {
  decltype(&::pw_init) init;
  decltype(&::pw_thread_loop_new) thread_loop_new;
  decltype(&::pw_thread_loop_start) thread_loop_start;
  decltype(&::pw_thread_loop_lock) thread_loop_lock;
  decltype(&::pw_thread_loop_unlock) thread_loop_unlock;
  decltype(&::pw_thread_loop_signal) thread_loop_signal;
  decltype(&::pw_thread_loop_get_loop) thread_loop_get_loop;
  decltype(&::pw_thread_loop_get_time) thread_loop_get_time;
  decltype(&::pw_thread_loop_timed_wait_full) thread_loop_timed_wait_full;
  decltype(&::pw_context_new) context_new;
  decltype(&::pw_context_connect) context_connect;
  decltype(&::pw_core_disconnect) core_disconnect;
  decltype(&::pw_properties_new) properties_new;
  decltype(&::pw_stream_new) stream_new;
  decltype(&::pw_stream_add_listener) stream_add_listener;
  decltype(&::pw_stream_connect) stream_connect;
  decltype(&::pw_stream_destroy) stream_destroy;
  decltype(&::pw_stream_dequeue_buffer) stream_dequeue_buffer;
  decltype(&::pw_stream_queue_buffer) stream_queue_buffer;
  decltype(&::pw_stream_update_params) stream_update_params;
};

template <typename Function>
bool load(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

const PipeWire* pipewire() {
  static const PipeWire* const api = []() -> const PipeWire* {
    void* library = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static PipeWire functions;
    const bool ok =
        load(library, "pw_init", functions.init) && load(library, "pw_thread_loop_new", functions.thread_loop_new) &&
        load(library, "pw_thread_loop_start", functions.thread_loop_start) &&
        load(library, "pw_thread_loop_lock", functions.thread_loop_lock) &&
        load(library, "pw_thread_loop_unlock", functions.thread_loop_unlock) &&
        load(library, "pw_thread_loop_signal", functions.thread_loop_signal) &&
        load(library, "pw_thread_loop_get_loop", functions.thread_loop_get_loop) &&
        load(library, "pw_thread_loop_get_time", functions.thread_loop_get_time) &&
        load(library, "pw_thread_loop_timed_wait_full", functions.thread_loop_timed_wait_full) &&
        load(library, "pw_context_new", functions.context_new) &&
        load(library, "pw_context_connect", functions.context_connect) &&
        load(library, "pw_core_disconnect", functions.core_disconnect) &&
        load(library, "pw_properties_new", functions.properties_new) &&
        load(library, "pw_stream_new", functions.stream_new) &&
        load(library, "pw_stream_add_listener", functions.stream_add_listener) &&
        load(library, "pw_stream_connect", functions.stream_connect) &&
        load(library, "pw_stream_destroy", functions.stream_destroy) &&
        load(library, "pw_stream_dequeue_buffer", functions.stream_dequeue_buffer) &&
        load(library, "pw_stream_queue_buffer", functions.stream_queue_buffer) &&
        load(library, "pw_stream_update_params", functions.stream_update_params);
    // The library stays loaded: its loop thread runs for the rest of the process.
    if (!ok) return nullptr;
    functions.init(nullptr, nullptr);
    return &functions;
  }();
  return api;
}

struct Variant {
  GVariant* value = nullptr;
  ~Variant() {
    if (value) g_variant_unref(value);
  }
};

// One frame's picture, shrunk to the reply's size as RGBA; kept and reused between frames.
struct Frame {
  std::vector<std::uint8_t> bytes;
  PixelView view;
};

class Caster;

// One monitor's stream. Everything here is touched only with the loop's lock held.
struct CastStream {
  Caster* caster = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  CastFormat format;
  std::shared_ptr<Frame> latest;  // the latest frame, as the reply holds it
  std::uint64_t frames = 0;  // frames with new pixels so far
  bool failed = false;
  std::vector<CastRect> damage;
};

std::uint64_t now_ms() { return linux_x11::monotonic_ms(); }

class Caster {
 public:
  // Serialises the requests; the loop's lock (taken after this one, never before) guards the streams.
  std::mutex calls;
  ScreenHistory history;
  std::vector<std::optional<std::uint64_t>> pictured;
  std::uint64_t retry_after = 0;

  bool open_streams_if_needed(const PipeWire& pw);
  void close(const PipeWire& pw);
  // Whether a session is open (the idle timer may close it on the loop's thread).
  bool is_open(const PipeWire& pw) {
    if (!loop_) return false;
    pw.thread_loop_lock(loop_);
    const bool open = !session_.empty();
    pw.thread_loop_unlock(loop_);
    return open;
  }

  // Under the loop lock: the frames counted so far per monitor, and the latest frame of one.
  std::vector<GnomeMonitor> frame_counts(const PipeWire& pw);
  std::optional<std::pair<std::shared_ptr<Frame>, std::uint64_t>> latest(const PipeWire& pw, std::size_t monitor);

  void stream_state(CastStream& stream, pw_stream_state state) noexcept;
  void stream_format(CastStream& stream, std::uint32_t id, const spa_pod* param) noexcept;
  void stream_frames(CastStream& stream) noexcept;
  void idle_check() noexcept;

  std::atomic<std::uint64_t> last_request{0};

 private:
  bool start_loop(const PipeWire& pw);
  std::optional<std::vector<std::string>> connectors() const;
  bool start_session(const std::vector<std::string>& connectors, std::vector<std::uint32_t>& nodes);
  bool connect_streams(const PipeWire& pw, const std::vector<std::uint32_t>& nodes);
  bool wait_first_frames(const PipeWire& pw);
  // Ends the streams; gives the session's path for stopping it (empty when none was open).
  std::string close_locked(const PipeWire& pw) noexcept;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_source* idle_timer_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string session_;  // the session's object path; empty when none is open
  std::vector<std::string> connectors_;
  std::uint64_t monitors_checked_ = 0;  // when the monitors were last listed (guarded by `calls`)
  std::vector<std::unique_ptr<CastStream>> streams_;
  const PipeWire* pw_ = nullptr;
};

Caster& caster() {
  static Caster& value = *new Caster;  // its loop thread runs until the process ends
  return value;
}

void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* stream = static_cast<CastStream*>(data);
  stream->caster->stream_state(*stream, state);
}

void on_param(void* data, std::uint32_t id, const spa_pod* param) {
  auto* stream = static_cast<CastStream*>(data);
  stream->caster->stream_format(*stream, id, param);
}

void on_process(void* data) {
  auto* stream = static_cast<CastStream*>(data);
  stream->caster->stream_frames(*stream);
}

void on_idle_timer(void* data, std::uint64_t) { static_cast<Caster*>(data)->idle_check(); }

const pw_stream_events stream_events = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state;
  events.param_changed = on_param;
  events.process = on_process;
  return events;
}();

bool Caster::start_loop(const PipeWire& pw) {
  if (loop_) return true;
  pw_thread_loop* loop = pw.thread_loop_new("zelkin-screencast", nullptr);
  if (!loop) return false;
  pw_context* context = pw.context_new(pw.thread_loop_get_loop(loop), nullptr, 0);
  if (!context || pw.thread_loop_start(loop) < 0) return false;  // kept: a failed start is not retried
  loop_ = loop;
  context_ = context;
  pw_ = &pw;
  pw.thread_loop_lock(loop_);
  idle_timer_ = pw_loop_add_timer(pw.thread_loop_get_loop(loop_), on_idle_timer, this);
  pw.thread_loop_unlock(loop_);
  return idle_timer_ != nullptr;
}

// The connectors to cast, from Mutter's DisplayConfig, in its logical monitors' order.
std::optional<std::vector<std::string>> Caster::connectors() const {
  Variant reply;
  reply.value = g_dbus_connection_call_sync(
      bus_, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
      "GetCurrentState", nullptr, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, nullptr);
  if (!reply.value) return std::nullopt;
  std::vector<LogicalMonitorInfo> monitors;
  Variant logical;
  logical.value = g_variant_get_child_value(reply.value, 2);
  // A layout of more logical monitors than any desk has is not read further.
  const gsize count = std::min<gsize>(g_variant_n_children(logical.value), 64);
  for (gsize i = 0; i < count; ++i) {
    Variant entry;
    entry.value = g_variant_get_child_value(logical.value, i);
    LogicalMonitorInfo info;
    gint32 x = 0, y = 0;
    g_variant_get_child(entry.value, 0, "i", &x);
    g_variant_get_child(entry.value, 1, "i", &y);
    info.x = x, info.y = y;
    Variant specs;
    specs.value = g_variant_get_child_value(entry.value, 5);
    const gsize shown = std::min<gsize>(g_variant_n_children(specs.value), 16);
    for (gsize j = 0; j < shown; ++j) {
      const gchar *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
      g_variant_get_child(specs.value, j, "(&s&s&s&s)", &connector, &vendor, &product, &serial);
      if (connector) info.connectors.emplace_back(connector);
    }
    monitors.push_back(std::move(info));
  }
  return cast_connectors(monitors);
}

struct NodeWait {
  std::vector<std::string> paths;
  std::vector<std::uint32_t> nodes;
  std::vector<bool> known;
};

void on_stream_added(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* parameters,
                     gpointer data) {
  auto* wait = static_cast<NodeWait*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) return;
  for (std::size_t i = 0; i < wait->paths.size(); ++i) {
    if (wait->paths[i] != path) continue;
    g_variant_get(parameters, "(u)", &wait->nodes[i]);
    wait->known[i] = true;
  }
}

std::optional<std::string> object_path_call(GDBusConnection* bus, const char* path, const char* interface,
                                            const char* method, GVariant* parameters) {
  Variant reply;
  reply.value = g_dbus_connection_call_sync(bus, cast_name, path, interface, method, parameters, G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, nullptr);
  if (!reply.value) return std::nullopt;
  const gchar* result = nullptr;
  g_variant_get(reply.value, "(&o)", &result);
  return std::string(result ? result : "");
}

GVariant* no_properties() { return g_variant_new("(a{sv})", nullptr); }

// A session with one stream per connector, started; `nodes` gets each stream's PipeWire node.
bool Caster::start_session(const std::vector<std::string>& connectors, std::vector<std::uint32_t>& nodes) {
  const auto session = object_path_call(bus_, "/org/gnome/Mutter/ScreenCast", cast_name, "CreateSession",
                                        no_properties());
  if (!session || session->empty()) return false;
  const std::string path = *session;
  pw_->thread_loop_lock(loop_);
  session_ = path;  // from here on closed with the streams
  pw_->thread_loop_unlock(loop_);
  NodeWait wait;
  for (const auto& connector : connectors) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The pointer is not part of the picture, as on X11; with it hidden Mutter sends no frame when
    // only the pointer moves.
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    const auto stream = object_path_call(bus_, path.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                         "RecordMonitor", g_variant_new("(sa{sv})", connector.c_str(), &properties));
    if (!stream) return false;
    wait.paths.push_back(*stream);
  }
  wait.nodes.assign(wait.paths.size(), 0);
  wait.known.assign(wait.paths.size(), false);
  // The node of each stream comes in a signal after Start: taken on a main context of this thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus_, cast_name, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, &wait, nullptr);
  Variant started;
  started.value = g_dbus_connection_call_sync(bus_, cast_name, path.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                              "Start", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms,
                                              nullptr, nullptr);
  const std::uint64_t deadline = now_ms() + node_wait_ms;
  auto all_known = [&] { return std::all_of(wait.known.begin(), wait.known.end(), [](bool known) { return known; }); };
  GSource* tick = g_timeout_source_new(100);  // wakes the iteration so that the deadline is seen
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (started.value && !all_known() && now_ms() < deadline) g_main_context_iteration(context, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!started.value || !all_known()) return false;
  nodes = wait.nodes;
  return true;
}

// What the streams ask of Mutter: raw BGRx or BGRA at any size, at most one frame a second (it sends
// a frame only when it drew something, and the last change of a busy second still comes).
const spa_pod* format_param(spa_pod_builder& builder) {
  const spa_rectangle size_default{1280, 720}, size_least{1, 1}, size_most{16384, 16384};
  const spa_fraction rate_none{0, 1}, rate_default{1, 1}, rate_least{0, 1}, rate_most{1, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_least, &size_most),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate_none), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_least, &rate_most)));
}

bool Caster::connect_streams(const PipeWire& pw, const std::vector<std::uint32_t>& nodes) {
  core_ = pw.context_connect(context_, nullptr, 0);
  if (!core_) return false;
  for (const std::uint32_t node : nodes) {
    auto cast = std::make_unique<CastStream>();
    cast->caster = this;
    cast->damage.reserve(16);
    cast->stream = pw.stream_new(core_, "zelkin-screen",
                                 pw.properties_new(PW_KEY_NODE_NAME, "zelkin-screen", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!cast->stream) return false;
    pw.stream_add_listener(cast->stream, &cast->listener, &stream_events, cast.get());
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {format_param(builder)};
    CastStream* raw = cast.get();
    streams_.push_back(std::move(cast));
    if (pw.stream_connect(raw->stream, PW_DIRECTION_INPUT, node,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
                          1) < 0)
      return false;
  }
  return true;
}

bool Caster::wait_first_frames(const PipeWire& pw) {
  timespec deadline{};
  pw.thread_loop_get_time(loop_, &deadline, first_frame_wait_ns);
  for (;;) {
    bool waiting = false;
    for (const auto& stream : streams_) waiting = waiting || (!stream->failed && stream->frames == 0);
    if (!waiting) break;
    if (pw.thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& stream) { return stream->frames > 0; });
}

bool Caster::open_streams_if_needed(const PipeWire& pw) {
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_ || !start_loop(pw)) return false;
  pw.thread_loop_lock(loop_);
  const bool open = !session_.empty();
  const bool failed = std::any_of(streams_.begin(), streams_.end(), [](const auto& stream) { return stream->failed; });
  const auto cast = connectors_;
  pw.thread_loop_unlock(loop_);
  // Mutter ends the cast of a monitor that goes; one that comes is looked for now and then only,
  // since listing the monitors costs the compositor more than an unchanged picture does.
  if (open && !failed && now_ms() - monitors_checked_ < cast_monitors_check_ms) return true;
  const auto listed = connectors();
  if (!listed || listed->empty()) return false;
  monitors_checked_ = now_ms();
  if (open && !failed && *listed == cast) return true;
  if (open) close(pw);
  std::vector<std::uint32_t> nodes;
  const bool started = start_session(*listed, nodes);
  pw.thread_loop_lock(loop_);
  connectors_ = *listed;
  pictured.assign(listed->size(), std::nullopt);
  history = ScreenHistory{};
  const bool ok = started && connect_streams(pw, nodes) && wait_first_frames(pw);
  pw.thread_loop_unlock(loop_);
  if (!ok) close(pw);
  return ok;
}

std::string Caster::close_locked(const PipeWire& pw) noexcept {
  for (auto& stream : streams_)
    if (stream->stream) pw.stream_destroy(stream->stream);
  streams_.clear();
  if (core_) pw.core_disconnect(core_);
  core_ = nullptr;
  std::string session;
  session.swap(session_);
  connectors_.clear();
  return session;
}

void Caster::close(const PipeWire& pw) {
  if (!loop_) return;
  pw.thread_loop_lock(loop_);
  const std::string session = close_locked(pw);
  pw.thread_loop_unlock(loop_);
  // Waited for: a one-off picture's process ends right after.
  if (!session.empty() && bus_) {
    Variant stopped;
    stopped.value = g_dbus_connection_call_sync(bus_, cast_name, session.c_str(), "org.gnome.Mutter.ScreenCast.Session",
                                                "Stop", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms,
                                                nullptr, nullptr);
  }
}

std::vector<GnomeMonitor> Caster::frame_counts(const PipeWire& pw) {
  std::vector<GnomeMonitor> counts;
  pw.thread_loop_lock(loop_);
  for (const auto& stream : streams_) counts.push_back({GnomeRect{}, stream->frames});
  if (idle_timer_) {
    // Closed half a minute after this request unless another comes.
    timespec later{static_cast<time_t>(cast_idle_close_ms / 1000), 0};
    pw_loop_update_timer(pw.thread_loop_get_loop(loop_), idle_timer_, &later, nullptr, false);
  }
  pw.thread_loop_unlock(loop_);
  return counts;
}

std::optional<std::pair<std::shared_ptr<Frame>, std::uint64_t>> Caster::latest(const PipeWire& pw,
                                                                                std::size_t monitor) {
  std::optional<std::pair<std::shared_ptr<Frame>, std::uint64_t>> frame;
  pw.thread_loop_lock(loop_);
  if (monitor < streams_.size() && !streams_[monitor]->failed && streams_[monitor]->latest)
    frame.emplace(streams_[monitor]->latest, streams_[monitor]->frames);
  pw.thread_loop_unlock(loop_);
  return frame;
}

void Caster::stream_state(CastStream& stream, pw_stream_state state) noexcept {
  // Mutter ended the cast (its monitors changed, the user turned screen sharing off): opened afresh
  // next time. A stream that had frames and stops streaming lost Mutter's end, which sends nothing
  // more: left as it is, every later picture would read as unchanged.
  if (state == PW_STREAM_STATE_ERROR ||
      (stream.frames > 0 && (state == PW_STREAM_STATE_UNCONNECTED || state == PW_STREAM_STATE_PAUSED))) {
    stream.failed = true;
    pw_->thread_loop_signal(loop_, false);
  }
}

void Caster::stream_format(CastStream& stream, std::uint32_t id, const spa_pod* param) noexcept {
  if (id != SPA_PARAM_Format || !param) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  spa_video_info_raw info{};
  stream.format = CastFormat{};
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0)
    return;
  stream.format.pixels = info.format == SPA_VIDEO_FORMAT_BGRx   ? CastPixels::bgrx
                         : info.format == SPA_VIDEO_FORMAT_BGRA ? CastPixels::bgra
                                                                 : CastPixels::other;
  stream.format.width = info.size.width;
  stream.format.height = info.size.height;
  // Buffers in shared memory (mapped for us), and the damage of each frame.
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
          SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region),
                                   sizeof(spa_meta_region) * 16))),
  };
  pw_->stream_update_params(stream.stream, params, 3);
}

void Caster::stream_frames(CastStream& stream) noexcept {
  try {
    // Every waiting buffer is handed back; the newest with a picture that shows a change is kept.
    while (pw_buffer* buffer = pw_->stream_dequeue_buffer(stream.stream)) {
      spa_buffer* spa = buffer->buffer;
      std::optional<PixelView> view;
      if (spa && spa->n_datas >= 1 && spa->datas[0].chunk) {
        const spa_data& data = spa->datas[0];
        view = cast_frame_view(stream.format,
                               CastChunk{data.maxsize, data.chunk->offset, data.chunk->size, data.chunk->stride,
                                         (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0},
                               static_cast<const std::uint8_t*>(data.data));
      }
      bool changed = view.has_value();
      if (view) {
        if (auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(spa, SPA_META_VideoDamage))) {
          stream.damage.clear();
          spa_meta_region* region = nullptr;
          spa_meta_for_each(region, meta) {
            if (stream.damage.size() == stream.damage.capacity()) break;
            stream.damage.push_back(CastRect{region->region.position.x, region->region.position.y,
                                             region->region.size.width, region->region.size.height});
          }
          // A full list may have more after it: counted as a change.
          changed = stream.damage.size() == stream.damage.capacity() ||
                    cast_damage_shows_change(stream.damage, view->width, view->height);
        }
        // The first picture is kept whatever its damage says.
        changed = changed || !stream.latest;
      }
      if (changed) {
        // Shrunk here, straight out of the shared memory, to the size the reply holds (so the request
        // finds it sized and copies it as it is): a frame a second at most, and a kept picture of a
        // megabyte rather than the whole monitor's. Into the kept picture unless a request still
        // reads it (then into a new one).
        if (!stream.latest || stream.latest.use_count() > 1) stream.latest = std::make_shared<Frame>();
        Frame& frame = *stream.latest;
        const Size target = screen_target_size({view->width, view->height});
        frame.bytes.resize(std::size_t{target.width} * target.height * 4);
        if (target == Size{view->width, view->height})
          to_rgba_into(*view, view->height, frame.bytes.data());
        else
          resample_into(*view, target, frame.bytes.data());
        frame.view = PixelView{frame.bytes.data(), target.width, target.height, std::size_t{target.width} * 4,
                               ChannelOrder::rgba, false};
        ++stream.frames;
      }
      pw_->stream_queue_buffer(stream.stream, buffer);
    }
  } catch (...) {
    // Out of memory for a frame: the previous one stays the latest.
  }
  pw_->thread_loop_signal(loop_, false);
}

void Caster::idle_check() noexcept {
  if (now_ms() - last_request.load() < cast_idle_close_ms) return;
  const std::string session = close_locked(*pw_);
  // Not waited for on the loop's thread: GDBus sends it from its own.
  if (!session.empty() && bus_)
    g_dbus_connection_call(bus_, cast_name, session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, nullptr, nullptr);
}

// The casts as a screen capturer for capture_screens_into.
class CastCapturer final : public ScreenCapturer {
 public:
  CastCapturer(Caster& caster, const PipeWire& pw) : caster_(caster), pw_(pw) {}

  std::optional<std::vector<std::uint32_t>> monitors() override {
    counts_ = caster_.frame_counts(pw_);
    if (counts_.size() != caster_.pictured.size()) return std::nullopt;
    std::vector<std::uint32_t> handles;
    for (std::uint32_t i = 0; i < counts_.size(); ++i) handles.push_back(i);
    return handles;
  }

  std::optional<std::vector<bool>> changed_monitors() override {
    return gnome_changed_monitors(counts_, caster_.pictured);
  }

  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override {
    auto frame = caster_.latest(pw_, monitor);
    if (!frame) return std::nullopt;
    caster_.pictured[monitor] = frame->second;
    const PixelView view = frame->first->view;
    return CapturedImage{std::move(frame->first), view};
  }

  std::optional<std::vector<Window>> windows() override { return std::nullopt; }
  std::optional<std::string> window_title(const Window&) override { return std::nullopt; }
  std::optional<bool> window_minimised(const Window&) override { return std::nullopt; }
  std::optional<CapturedImage> capture_window(const Window&) override { return std::nullopt; }

 private:
  Caster& caster_;
  const PipeWire& pw_;
  std::vector<GnomeMonitor> counts_;
};

bool name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  Variant reply;
  reply.value = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply.value) g_variant_get(reply.value, "(b)", &owned);
  return owned;
}

}  // namespace

bool gnome_cast_offered() {
  if (!name_has_owner(cast_name) || !pipewire()) return false;
  // PipeWire's socket: $PIPEWIRE_REMOTE when set, else pipewire-0 in the runtime folder.
  const char* remote = g_getenv("PIPEWIRE_REMOTE");
  const std::string socket = remote && *remote == '/' ? std::string(remote)
                                                      : std::string(g_get_user_runtime_dir()) + "/" +
                                                            (remote && *remote ? remote : "pipewire-0");
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

bool gnome_cast_screens_into(std::optional<std::uint32_t> since, std::vector<std::uint8_t>& out, bool one_shot) {
  Caster& lasting = caster();
  std::unique_lock lock(lasting.calls);
  const std::uint64_t now = now_ms();
  lasting.last_request = now;
  if (now < lasting.retry_after) return false;
  const PipeWire* pw = pipewire();
  const bool was_open = pw && lasting.is_open(*pw);
  if (!pw || !lasting.open_streams_if_needed(*pw)) {
    // Pictures come from elsewhere meanwhile: a cast left open would go on unused.
    if (pw) lasting.close(*pw);
    lasting.retry_after = now_ms() + cast_retry_ms;
    return false;
  }
  CastCapturer capturer(lasting, *pw);
  capture_screens_into(capturer, one_shot ? nullptr : &lasting.history, one_shot ? std::nullopt : since, out);
  if (one_shot && !was_open) lasting.close(*pw);
  return true;
}

}  // namespace zelkin::probe::wayland
