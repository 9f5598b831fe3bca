// Pictures on KDE Plasma by KWin's screenshot service. KWin sends the reply (the picture's format
// and size) first and then writes the raw pixels into a pipe we hand it; they are read into a
// buffer kept between calls. The screens are KWin's outputs by the names xdg-output gives them, in
// the order the compositor announced them.
#include "kwin_screenshot.hpp"

#include "../platform.hpp"
#include "kwin_screenshot_logic.hpp"
#include "picture_logic.hpp"
#include "wayland_platform.hpp"

#include "xdg-output-unstable-v1-client-protocol.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <wayland-client.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

namespace zelkin::probe::wayland {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* service = "org.kde.KWin.ScreenShot2";
constexpr const char* object_path = "/org/kde/KWin/ScreenShot2";
constexpr const char* refused_error = "org.kde.KWin.ScreenShot2.Error.NoAuthorized";
// KWin renders the picture within a few frames; one that takes longer is stuck.
constexpr int call_ms = 3000;
constexpr auto read_limit = std::chrono::milliseconds(3000);

// Why the last call failed, for diagnostics.
std::mutex refusal_mutex;
std::string last_refusal;

void note_failure(std::string text) {
  std::lock_guard lock(refusal_mutex);
  last_refusal = std::move(text);
}

std::string own_executable() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("this program");
}

std::string refusal_advice() {
  return "KWin refused the picture (org.kde.KWin.ScreenShot2: not authorized). KWin lets a program take "
         "pictures only when a desktop entry in an applications folder (~/.local/share/applications or "
         "/usr/share/applications) has Exec=" +
         own_executable() +
         " (the absolute path, no arguments) and X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2. "
         "Zelk In's install writes these entries: install it again (or install its Debian package), then restart "
         "it. No dialog asks for this.";
}

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() { g_clear_error(&error); }
};

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

KwinShotResults read_results(GVariant* reply) {
  KwinShotResults results;
  GVariant* map = g_variant_get_child_value(reply, 0);
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const gchar* value = nullptr;
    if (!g_variant_lookup(map, key, "&s", &value) || !value) return std::nullopt;
    return std::string(value);
  };
  const auto number = [&](const char* key) -> std::optional<std::uint32_t> {
    guint32 value = 0;
    if (!g_variant_lookup(map, key, "u", &value)) return std::nullopt;
    return value;
  };
  results.type = text("type");
  results.format = number("format");
  results.width = number("width");
  results.height = number("height");
  results.stride = number("stride");
  g_variant_unref(map);
  return results;
}

// Reads exactly `size` bytes and then the end of the pipe; false on anything else.
bool read_exactly(int fd, std::uint8_t* data, std::uint64_t size) {
  const auto deadline = Clock::now() + read_limit;
  std::uint64_t done = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    if (done == size) {
      std::uint8_t extra = 0;
      const ssize_t got = read(fd, &extra, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got == 0;  // more bytes than the reply told of: not this picture
    }
    const std::uint64_t want = std::min<std::uint64_t>(size - done, 1u << 20);
    const ssize_t got = read(fd, data + done, static_cast<std::size_t>(want));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    done += static_cast<std::uint64_t>(got);
  }
}

GVariant* picture_options(bool window) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
  if (window) g_variant_builder_add(&options, "{sv}", "include-decoration", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&options);
}

// One call of the service; `arguments` makes the call's parameters from the pipe's index in the
// file-descriptor list. The picture is read into `buffer`.
template <typename Arguments>
std::optional<CapturedImage> shoot(const char* method, Arguments arguments, std::vector<std::uint8_t>& buffer) {
  GErrorText error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
  if (!bus) {
    note_failure(std::string("no session bus: ") + (error.error ? error.error->message : "unknown error"));
    return std::nullopt;
  }
  // Only our end is non-blocking: KWin writes its end as a plain blocking file.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    g_object_unref(bus);
    return std::nullopt;
  }
  FileDescriptor reading{ends[0]};
  (void)fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  GUnixFDList* list = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(list, ends[1], &error.error);
  close(ends[1]);
  GVariant* reply = nullptr;
  if (index >= 0) {
    reply = g_dbus_connection_call_with_unix_fd_list_sync(bus, service, object_path, service, method, arguments(index),
                                                          G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, call_ms,
                                                          list, nullptr, nullptr, &error.error);
  }
  // KWin keeps its own copy of the writing end: ours goes, so the end of its picture ends the pipe.
  g_object_unref(list);
  g_object_unref(bus);
  if (!reply) {
    gchar* remote = error.error ? g_dbus_error_get_remote_error(error.error) : nullptr;
    const bool refused = remote && std::string_view(remote) == refused_error;
    g_free(remote);
    note_failure(refused ? refusal_advice()
                         : std::string("KWin took no picture (") + method + "): " +
                               (error.error ? error.error->message : "unknown error"));
    return std::nullopt;
  }
  const KwinShotResults results = read_results(reply);
  g_variant_unref(reply);
  const auto bytes = kwin_picture_bytes(results);
  if (!bytes) {
    note_failure(std::string("KWin's picture (") + method + ") is not a raw picture of a known format");
    return std::nullopt;
  }
  try {
    buffer.resize(static_cast<std::size_t>(*bytes));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!read_exactly(reading.fd, buffer.data(), *bytes)) {
    note_failure(std::string("KWin's picture (") + method + ") did not come whole through its pipe");
    return std::nullopt;
  }
  const auto view = kwin_picture_view(results, buffer.data(), *bytes);
  if (!view) return std::nullopt;
  // Valid until the next picture into the same buffer.
  return CapturedImage{nullptr, *view};
}

// An output as xdg-output tells it: its name (KWin's name for the screen) and its logical area.
struct OutputInfo {
  std::string name;
  Area area;
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
};

struct OutputList {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<OutputInfo>> outputs;
  ~OutputList() {
    for (const auto& output : outputs) {
      if (output->xdg) zxdg_output_v1_destroy(output->xdg);
      if (output->proxy) wl_output_destroy(output->proxy);
    }
    if (manager) zxdg_output_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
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
      auto& output = *static_cast<OutputInfo*>(data);
      output.area.x = x, output.area.y = y;
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
      auto& output = *static_cast<OutputInfo*>(data);
      output.area.width = width, output.area.height = height;
    },
    [](void*, zxdg_output_v1*) {},
    [](void* data, zxdg_output_v1*, const char* name) {
      try {
        static_cast<OutputInfo*>(data)->name = name ? name : "";
      } catch (...) {
        // Without its name the screen is pictured by its area.
      }
    },
    [](void*, zxdg_output_v1*, const char*) {}};

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
  auto& list = *static_cast<OutputList*>(data);
  try {
    const std::string_view which = interface;
    if (which == wl_output_interface.name) {
      auto output = std::make_unique<OutputInfo>();
      output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
      wl_output_add_listener(output->proxy, &output_listener, output.get());
      list.outputs.push_back(std::move(output));
    } else if (which == zxdg_output_manager_v1_interface.name && !list.manager) {
      list.manager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    }
  } catch (...) {
    // An allocation failure: that output is left out.
  }
}

constexpr wl_registry_listener registry_listener{registry_global, [](void*, wl_registry*, std::uint32_t) {}};

std::optional<std::vector<OutputInfo>> list_outputs() {
  OutputList list;
  list.display = wl_display_connect(nullptr);
  if (!list.display) return std::nullopt;
  list.registry = wl_display_get_registry(list.display);
  wl_registry_add_listener(list.registry, &registry_listener, &list);
  if (wl_display_roundtrip(list.display) < 0 || !list.manager) return std::nullopt;
  for (const auto& output : list.outputs) {
    output->xdg = zxdg_output_manager_v1_get_xdg_output(list.manager, output->proxy);
    zxdg_output_v1_add_listener(output->xdg, &xdg_output_listener, output.get());
  }
  if (wl_display_roundtrip(list.display) < 0) return std::nullopt;
  std::vector<OutputInfo> outputs;
  for (const auto& output : list.outputs) outputs.push_back(OutputInfo{output->name, output->area});
  return outputs;
}

// The buffers the page's once-a-second calls share; a call that overlaps another uses its own.
struct Buffers {
  std::vector<std::vector<std::uint8_t>> screens;
  std::vector<std::uint8_t> window;
};

class KwinCapturer final : public ScreenCapturer {
 public:
  explicit KwinCapturer(Buffers& buffers) : buffers_(buffers) {}

  std::optional<std::vector<std::uint32_t>> monitors() override {
    auto outputs = list_outputs();
    if (!outputs) return std::nullopt;
    outputs_ = std::move(*outputs);
    if (buffers_.screens.size() < outputs_.size()) buffers_.screens.resize(outputs_.size());
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < outputs_.size(); ++i) ids.push_back(static_cast<std::uint32_t>(i + 1));
    return ids;
  }

  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override {
    if (monitor == 0 || monitor > outputs_.size()) return std::nullopt;
    const OutputInfo& output = outputs_[monitor - 1];
    auto& buffer = buffers_.screens[monitor - 1];
    if (!output.name.empty()) {
      return shoot("CaptureScreen", [&](int pipe) {
        return g_variant_new("(s@a{sv}h)", output.name.c_str(), picture_options(false), pipe);
      }, buffer);
    }
    if (output.area.width <= 0 || output.area.height <= 0) return std::nullopt;
    return shoot("CaptureArea", [&](int pipe) {
      return g_variant_new("(iiuu@a{sv}h)", output.area.x, output.area.y, static_cast<guint32>(output.area.width),
                           static_cast<guint32>(output.area.height), picture_options(false), pipe);
    }, buffer);
  }

  std::optional<std::vector<Window>> windows() override {
    std::string why_not;
    auto listed = kwin_windows(why_not);
    if (!listed) {
      note_failure("no window list from the KWin script: " + why_not);
      return std::nullopt;
    }
    windows_ = kwin_picture_windows(std::move(*listed), getpid());
    std::vector<Window> handles;
    for (std::size_t i = 0; i < windows_.size(); ++i) handles.push_back({static_cast<std::uint32_t>(i + 1)});
    return handles;
  }

  std::optional<std::string> window_title(const Window& window) override {
    const KwinWindow* found = find(window);
    if (!found) return std::nullopt;
    return found->title;
  }

  std::optional<bool> window_minimised(const Window& window) override {
    const KwinWindow* found = find(window);
    if (!found) return std::nullopt;
    return found->minimised;
  }

  std::optional<CapturedImage> capture_window(const Window& window) override {
    const KwinWindow* found = find(window);
    if (!found || found->handle.empty()) return std::nullopt;
    return shoot("CaptureWindow", [&](int pipe) {
      return g_variant_new("(s@a{sv}h)", found->handle.c_str(), picture_options(true), pipe);
    }, buffers_.window);
  }

 private:
  const KwinWindow* find(const Window& window) const {
    if (window.id == 0 || window.id > windows_.size()) return nullptr;
    return &windows_[window.id - 1];
  }
  Buffers& buffers_;
  std::vector<OutputInfo> outputs_;
  std::vector<KwinWindow> windows_;
};

struct Lasting {
  std::mutex mutex;
  Buffers buffers;
};

Lasting& lasting() {
  static Lasting& kept = *new Lasting;
  return kept;
}

template <typename Body>
auto with_capturer(Body body) {
  Lasting& kept = lasting();
  std::unique_lock lock(kept.mutex, std::try_to_lock);
  if (!lock) {
    Buffers own;
    KwinCapturer capturer(own);
    return body(capturer);
  }
  KwinCapturer capturer(kept.buffers);
  return body(capturer);
}

}  // namespace

bool kwin_screenshot_offered() {
  // KWin's services stay while it runs: a yes is kept, a no asked again next time.
  static std::mutex mutex;
  static bool offered = false;
  std::lock_guard lock(mutex);
  if (offered) return true;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", service),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, nullptr);
  g_object_unref(bus);
  if (!owned) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  offered = has_owner;
  return offered;
}

ScreenReply kwin_screens_reply() {
  return with_capturer([](KwinCapturer& capturer) { return capture_screens(capturer, nullptr, std::nullopt); });
}

std::vector<Picture> kwin_window_top(const std::string& title) {
  return with_capturer([&](KwinCapturer& capturer) { return capture_window_top(capturer, title); });
}

std::string kwin_pictures_status() {
  if (!kwin_screenshot_offered())
    return "screen and window pictures: not taken. KWin's screenshot service (org.kde.KWin.ScreenShot2) is not "
           "on the session bus; it comes with KWin's compositing (System Settings, Display and Monitor, "
           "Compositor: enable on start-up).";
  note_failure("");
  std::vector<std::uint8_t> buffer;
  const auto taken = shoot("CaptureArea", [](int pipe) {
    return g_variant_new("(iiuu@a{sv}h)", 0, 0, 1u, 1u, picture_options(false), pipe);
  }, buffer);
  if (taken)
    return "screen and window pictures: KWin's screenshot service (org.kde.KWin.ScreenShot2), allowed by the "
           "desktop entry; KWin tells nothing of what changed, so every screen is pictured at every reading";
  std::lock_guard lock(refusal_mutex);
  return "screen and window pictures: not taken. " + last_refusal;
}

}  // namespace zelkin::probe::wayland
