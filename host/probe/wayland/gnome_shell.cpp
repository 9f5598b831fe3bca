// GNOME Shell's readings and pictures over the session bus. Calls are synchronous on GDBus's shared
// session connection (its own thread does the I/O), from the readings' worker threads only.
#include "gnome_shell.hpp"

#include "../linux/linux_platform.hpp"
#include "gnome_logic.hpp"
#include "gnome_screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace zelkin::probe::wayland {

namespace {

constexpr int call_ms = 2000;
// A window or monitor picture at 8K with room to spare; more is not a picture to take.
constexpr std::uint64_t largest_picture = std::uint64_t{8192} * 8192 * 4;
// Our extension's replies are some hundred bytes a window.
constexpr std::size_t largest_reply = 4u << 20;

struct Error {
  GError* error = nullptr;
  ~Error() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : "unknown error"; }
};

struct Variant {
  GVariant* value = nullptr;
  ~Variant() {
    if (value) g_variant_unref(value);
  }
};

struct Bus {
  GDBusConnection* connection = nullptr;
  ~Bus() {
    if (connection) g_object_unref(connection);
  }
};

bool session_bus(Bus& bus, std::string* why_not) {
  Error error;
  bus.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
  if (!bus.connection && why_not) *why_not = "no session bus: " + error.text();
  return bus.connection != nullptr;
}

// One string out of a call to our extension; `fds` are handed over with it.
std::optional<std::string> call_extension(const char* method, GVariant* parameters, GUnixFDList* fds,
                                          std::string& why_not) {
  Bus bus;
  if (!session_bus(bus, &why_not)) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return std::nullopt;
  }
  Error error;
  Variant reply;
  reply.value = g_dbus_connection_call_with_unix_fd_list_sync(
      bus.connection, "org.gnome.Shell", gnome_extension_path, gnome_extension_interface, method, parameters,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, fds, nullptr, nullptr, &error.error);
  if (!reply.value) {
    why_not = "the GNOME Shell extension did not answer: " + error.text();
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* text = nullptr;
  g_variant_get(reply.value, "(&s)", &text);
  length = text ? std::char_traits<char>::length(text) : 0;
  if (length > largest_reply) {
    why_not = "the GNOME Shell extension's reply is too large";
    return std::nullopt;
  }
  return std::string(text ? text : "", length);
}

std::optional<std::string> shell_property(const char* object, const char* interface, const char* name) {
  Bus bus;
  if (!session_bus(bus, nullptr)) return std::nullopt;
  Variant reply;
  reply.value = g_dbus_connection_call_sync(bus.connection, "org.gnome.Shell", object, "org.freedesktop.DBus.Properties",
                                            "Get", g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, nullptr);
  if (!reply.value) return std::nullopt;
  Variant value;
  g_variant_get(reply.value, "(v)", &value.value);
  if (g_variant_is_of_type(value.value, G_VARIANT_TYPE_STRING)) return std::string(g_variant_get_string(value.value, nullptr));
  if (g_variant_is_of_type(value.value, G_VARIANT_TYPE_UINT32)) return std::to_string(g_variant_get_uint32(value.value));
  return std::nullopt;
}

std::string user_extension_folder() {
  return std::string(g_get_user_data_dir()) + "/gnome-shell/extensions/" + gnome_extension_uuid;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (!file && !file.eof()) return std::nullopt;
  return text.str();
}

std::optional<int> running_shell_major() {
  if (const auto version = shell_property("/org/gnome/Shell", "org.gnome.Shell", "ShellVersion"))
    return gnome_shell_major(*version);
  gchar* out = nullptr;
  gint status = 0;
  const gchar* argv[] = {"gnome-shell", "--version", nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                    nullptr, &status, nullptr))
    return std::nullopt;
  std::optional<int> major;
  if (g_spawn_check_wait_status(status, nullptr) && out) major = gnome_shell_major(out);
  g_free(out);
  return major;
}

// The folder the extension's formats ship in, beside the running executable's bin folder (the
// build, the per-user install and the Debian package all have share/ there).
std::optional<std::string> shipped_extension_folder() {
  linux_x11::ProcProcessLister lister(nullptr);
  const auto exe = lister.own_executable_path();
  if (!exe) return std::nullopt;
  const auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return exe->substr(0, slash) + "/../share/zelkin-laptop/gnome-shell-extension";
}

// Turns the extension on, unless the user switched it off before.
void enable_first_time() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE);
  if (!schema) return;
  const bool has_keys = g_settings_schema_has_key(schema, "enabled-extensions") &&
                        g_settings_schema_has_key(schema, "disabled-extensions");
  g_settings_schema_unref(schema);
  if (!has_keys) return;
  GSettings* settings = g_settings_new("org.gnome.shell");
  gchar** enabled = g_settings_get_strv(settings, "enabled-extensions");
  gchar** disabled = g_settings_get_strv(settings, "disabled-extensions");
  if (!g_strv_contains(enabled, gnome_extension_uuid) && !g_strv_contains(disabled, gnome_extension_uuid)) {
    GStrvBuilder* builder = g_strv_builder_new();
    g_strv_builder_addv(builder, const_cast<const char**>(enabled));
    g_strv_builder_add(builder, gnome_extension_uuid);
    gchar** updated = g_strv_builder_end(builder);
    g_settings_set_strv(settings, "enabled-extensions", updated);
    g_settings_sync();
    g_strfreev(updated);
    g_strv_builder_unref(builder);
  }
  g_strfreev(enabled);
  g_strfreev(disabled);
  g_object_unref(settings);
}

bool user_extensions_off() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE);
  if (!schema) return false;
  const bool has_key = g_settings_schema_has_key(schema, "disable-user-extensions");
  g_settings_schema_unref(schema);
  if (!has_key) return false;
  GSettings* settings = g_settings_new("org.gnome.shell");
  const bool off = g_settings_get_boolean(settings, "disable-user-extensions");
  g_object_unref(settings);
  return off;
}

// GetExtensionInfo's "state" and "error" for ours; no state when the shell does not know it.
std::optional<double> shell_extension_state(std::string& error_text) {
  Bus bus;
  if (!session_bus(bus, nullptr)) return std::nullopt;
  Variant reply;
  reply.value = g_dbus_connection_call_sync(bus.connection, "org.gnome.Shell", "/org/gnome/Shell",
                                            "org.gnome.Shell.Extensions", "GetExtensionInfo",
                                            g_variant_new("(s)", gnome_extension_uuid), G_VARIANT_TYPE("(a{sv})"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, nullptr);
  if (!reply.value) return std::nullopt;
  Variant info;
  info.value = g_variant_get_child_value(reply.value, 0);
  std::optional<double> state;
  double number = 0;
  if (g_variant_lookup(info.value, "state", "d", &number)) state = number;
  const gchar* error = nullptr;
  if (g_variant_lookup(info.value, "error", "&s", &error) && error) error_text = error;
  return state;
}

// A memory file the shell writes a picture into, kept with its mapping for the next picture.
class PictureFile {
 public:
  PictureFile() = default;
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;
  ~PictureFile() {
    if (map_) munmap(map_, mapped_);
    if (fd_ >= 0) close(fd_);
  }

  // Rewound for the shell's next write; -1 when no file can be made.
  int rewound() {
    if (fd_ < 0) fd_ = memfd_create("zelkin-gnome-picture", MFD_CLOEXEC);
    if (fd_ >= 0 && lseek(fd_, 0, SEEK_SET) != 0) return -1;
    return fd_;
  }

  // What the shell wrote (up to where it left the shared file offset).
  std::optional<std::pair<const std::uint8_t*, std::size_t>> written() {
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end <= 0 || static_cast<std::uint64_t>(end) > largest_picture + (1u << 20)) return std::nullopt;
    const auto size = static_cast<std::size_t>(end);
    if (size > mapped_) {
      if (map_) munmap(map_, mapped_);
      map_ = nullptr, mapped_ = 0;
      void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
      if (map == MAP_FAILED) return std::nullopt;
      map_ = static_cast<std::uint8_t*>(map);
      mapped_ = size;
    }
    return std::pair{static_cast<const std::uint8_t*>(map_), size};
  }

 private:
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t mapped_ = 0;
};

// What a capturer keeps between calls: the file and the decoded monitor picture.
struct Kept {
  std::mutex mutex;
  PictureFile file;
  std::vector<std::uint8_t> decoded;
  ScreenHistory history;
  std::vector<GnomeMonitor> monitors;                  // as of the last listing
  std::vector<std::optional<std::uint64_t>> pictured;  // per monitor, its frame count at its last picture
};

Kept& kept() {
  static Kept& value = *new Kept;
  return value;
}

std::optional<std::string> capture_call(PictureFile& file, const char* method, GVariant* (*parameters)(const void*, int),
                                        const void* argument) {
  const int fd = file.rewound();
  if (fd < 0) return std::nullopt;
  GUnixFDList* fds = g_unix_fd_list_new();
  Error error;
  const int index = g_unix_fd_list_append(fds, fd, &error.error);
  std::optional<std::string> reply;
  std::string why_not;
  if (index >= 0) reply = call_extension(method, parameters(argument, index), fds, why_not);
  g_object_unref(fds);
  return reply;
}

class GnomeCapturer final : public ScreenCapturer {
 public:
  explicit GnomeCapturer(Kept& kept) : kept_(kept) {}

  std::optional<std::vector<std::uint32_t>> monitors() override {
    std::string why_not;
    const auto reply = call_extension("GetMonitors", nullptr, nullptr, why_not);
    if (!reply) return std::nullopt;
    auto monitors = parse_gnome_monitors(*reply);
    if (!monitors) return std::nullopt;
    // Other monitors than last time: no picture taken so far stands for them.
    if (kept_.monitors.size() != monitors->size() ||
        !std::equal(monitors->begin(), monitors->end(), kept_.monitors.begin(),
                    [](const GnomeMonitor& a, const GnomeMonitor& b) { return a.area == b.area; }))
      kept_.pictured.assign(monitors->size(), std::nullopt);
    kept_.monitors = std::move(*monitors);
    std::vector<std::uint32_t> handles;
    for (std::uint32_t i = 0; i < kept_.monitors.size(); ++i) handles.push_back(i);
    return handles;
  }

  std::optional<std::vector<bool>> changed_monitors() override {
    return gnome_changed_monitors(kept_.monitors, kept_.pictured);
  }

  std::optional<CapturedImage> capture_monitor(std::uint32_t monitor) override {
    const auto reply = capture_call(
        kept_.file, "CaptureMonitor",
        [](const void* argument, int index) {
          return g_variant_new("(uh)", *static_cast<const std::uint32_t*>(argument), index);
        },
        &monitor);
    if (!reply) return std::nullopt;
    const auto layout = parse_gnome_picture(*reply, largest_picture);
    const auto written = kept_.file.written();
    if (!layout || !layout->png || !written) return std::nullopt;
    auto image = decode_png(written->first, written->second, *layout);
    if (image && monitor < kept_.pictured.size()) kept_.pictured[monitor] = layout->frames;
    return image;
  }

  std::optional<std::vector<Window>> windows() override {
    std::string why_not;
    const auto reply = call_extension("GetWindows", nullptr, nullptr, why_not);
    if (!reply) return std::nullopt;
    auto listed = parse_gnome_windows(*reply);
    if (!listed) return std::nullopt;
    windows_.clear();
    std::vector<Window> handles;
    const std::int64_t own = getpid();
    for (auto& window : *listed) {
      // This program's own windows are not pictured, nor those on other workspaces.
      if (window.pid == own || !window.shown) continue;
      handles.push_back({static_cast<std::uint32_t>(windows_.size())});
      windows_.push_back(std::move(window));
    }
    return handles;
  }

  std::optional<std::string> window_title(const Window& window) override {
    if (window.id >= windows_.size()) return std::nullopt;
    return windows_[window.id].title;
  }

  std::optional<bool> window_minimised(const Window& window) override {
    if (window.id >= windows_.size()) return std::nullopt;
    return windows_[window.id].minimized;
  }

  std::optional<CapturedImage> capture_window(const Window& window) override {
    if (window.id >= windows_.size()) return std::nullopt;
    const std::string id = windows_[window.id].id;
    const auto reply = capture_call(
        kept_.file, "CaptureWindow",
        [](const void* argument, int index) {
          return g_variant_new("(sh)", static_cast<const std::string*>(argument)->c_str(), index);
        },
        &id);
    if (!reply) return std::nullopt;
    const auto layout = parse_gnome_picture(*reply, largest_picture);
    const auto written = kept_.file.written();
    if (!layout || layout->png || !written) return std::nullopt;
    const std::uint64_t needed = std::uint64_t{layout->stride} * (layout->height - 1) + std::uint64_t{layout->width} * 4;
    if (written->second < needed) return std::nullopt;
    // The pixels stay in the kept file until the next capture, which comes after this one is used.
    return CapturedImage{nullptr, PixelView{written->first, layout->width, layout->height, layout->stride,
                                            ChannelOrder::rgba, false}};
  }

 private:
  std::optional<CapturedImage> decode_png(const std::uint8_t* data, std::size_t size, const GnomePicture& layout) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
    if (image.width != layout.width || image.height != layout.height || bytes > largest_picture) {
      png_image_free(&image);
      return std::nullopt;
    }
    kept_.decoded.resize(static_cast<std::size_t>(bytes));
    if (!png_image_finish_read(&image, nullptr, kept_.decoded.data(), 0, nullptr)) {
      png_image_free(&image);
      return std::nullopt;
    }
    return CapturedImage{nullptr, PixelView{kept_.decoded.data(), image.width, image.height,
                                            std::size_t{image.width} * 4, ChannelOrder::rgba, false}};
  }

  Kept& kept_;
  std::vector<GnomeWindow> windows_;
};

}  // namespace

bool gnome_shell_running() {
  Bus bus;
  if (!session_bus(bus, nullptr)) return false;
  Variant reply;
  reply.value = g_dbus_connection_call_sync(bus.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.gnome.Shell"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply.value) g_variant_get(reply.value, "(b)", &owned);
  return owned;
}

std::optional<std::vector<KwinWindow>> gnome_windows(std::string& why_not) {
  const auto reply = call_extension("GetWindows", nullptr, nullptr, why_not);
  if (!reply) return std::nullopt;
  const auto windows = parse_gnome_windows(*reply);
  if (!windows) {
    why_not = "the GNOME Shell extension's window list is not one";
    return std::nullopt;
  }
  static std::mutex mutex;
  static std::map<std::string, std::uint32_t>& ids = *new std::map<std::string, std::uint32_t>;
  std::lock_guard lock(mutex);
  return as_listed_windows(*windows, ids);
}

std::uint64_t GnomeInputClock::now_ms() { return linux_x11::monotonic_ms(); }

std::optional<SystemInputTicks> GnomeInputClock::system_input() {
  Bus bus;
  if (!session_bus(bus, nullptr)) return std::nullopt;
  Variant reply;
  reply.value = g_dbus_connection_call_sync(bus.connection, "org.gnome.Mutter.IdleMonitor",
                                            "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
                                            "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms, nullptr, nullptr);
  if (!reply.value) return std::nullopt;
  guint64 idle_ms = 0;
  g_variant_get(reply.value, "(t)", &idle_ms);
  const std::uint64_t now = linux_x11::monotonic_ms();
  // The tick arithmetic wraps at 32 bits, as the system's last-input time does.
  return SystemInputTicks{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now - idle_ms)};
}

std::vector<std::string> describe_gnome_sources() {
  std::vector<std::string> lines;
  if (!gnome_shell_running()) {
    lines.push_back(describe_extension_state(ExtensionState::no_shell, "org.gnome.Shell has no owner"));
    return lines;
  }
  std::string error;
  const bool installed = g_file_test((user_extension_folder() + "/metadata.json").c_str(), G_FILE_TEST_EXISTS);
  const auto state = extension_state(shell_extension_state(error), installed, user_extensions_off());
  lines.push_back(describe_extension_state(state, error));
  if (state == ExtensionState::running) {
    lines.push_back("program of each window: by the window's process id, from the GNOME Shell extension");
    lines.push_back("window pictures: the GNOME Shell extension (raw pixels, the window's own also where covered)");
  }
  if (gnome_cast_offered()) {
    lines.push_back("screen pictures: org.gnome.Mutter.ScreenCast over PipeWire (raw pixels, no dialog; a cast per "
                    "monitor while pictures are asked for, closed 30 s after the last; a screen Mutter sent no new "
                    "frame of since its last picture comes back unchanged)");
  } else if (state == ExtensionState::running) {
    lines.push_back("screen pictures: the GNOME Shell extension, as PNG (org.gnome.Mutter.ScreenCast or PipeWire is "
                    "not there; a screen the shell drew no frame on since its last picture comes back unchanged)");
  }
  GnomeInputClock clock;
  if (clock.system_input()) {
    lines.push_back("idle time: org.gnome.Mutter.IdleMonitor (keys are not told from the mouse on Wayland: \"key\" "
                    "and \"mouse\" stay null, \"separate\" false)");
  } else {
    lines.push_back("idle time: not read: org.gnome.Mutter.IdleMonitor does not answer, so \"any\" stays null.");
  }
  return lines;
}

ExtensionInstall install_gnome_extension() {
  ExtensionInstall outcome;
  const auto major = running_shell_major();
  if (!major) {
    outcome.message = "GNOME Shell's version is not known (no running shell and no gnome-shell --version)";
    return outcome;
  }
  const auto format = extension_format(*major);
  if (!format) {
    outcome.message = "GNOME Shell " + std::to_string(*major) + " is older than the extension supports (43)";
    return outcome;
  }
  const auto shipped = shipped_extension_folder();
  if (!shipped) {
    outcome.message = "the program's own path is not known";
    return outcome;
  }
  const std::string source = *shipped + "/" + extension_folder(*format);
  const std::string target = user_extension_folder();
  const bool existed = g_file_test(target.c_str(), G_FILE_TEST_IS_DIR);
  for (const char* name : {"metadata.json", "extension.js"}) {
    const auto text = read_file(source + "/" + name);
    if (!text) {
      outcome.message = "the extension's file " + source + "/" + name + " cannot be read";
      return outcome;
    }
    const std::string path = target + "/" + name;
    if (read_file(path) == text) continue;
    Error error;
    if (g_mkdir_with_parents(target.c_str(), 0755) != 0 ||
        !g_file_set_contents(path.c_str(), text->data(), static_cast<gssize>(text->size()), &error.error)) {
      outcome.message = "cannot write " + path + (error.error ? ": " + error.text() : std::string());
      return outcome;
    }
    outcome.changed = true;
  }
  if (!existed) enable_first_time();
  outcome.ok = true;
  outcome.message = outcome.changed ? "installed the GNOME Shell extension (" + std::string(extension_folder(*format)) +
                                          " format) in " + target + "; GNOME loads it at the next log-in"
                                    : "the GNOME Shell extension in " + target + " is up to date";
  return outcome;
}

bool gnome_pictures_offered() {
  return shell_property(gnome_extension_path, gnome_extension_interface, "Version").has_value();
}

ScreenReply gnome_screens_reply(std::optional<std::uint32_t> since) {
  Kept& lasting = kept();
  std::unique_lock lock(lasting.mutex, std::try_to_lock);
  if (!lock) {
    // A call that overlaps another gets its own file and a full reply that names nothing.
    Kept own;
    GnomeCapturer capturer(own);
    return capture_screens(capturer, nullptr, std::nullopt);
  }
  GnomeCapturer capturer(lasting);
  return capture_screens(capturer, &lasting.history, since);
}

std::vector<Picture> gnome_window_top(const std::string& title) {
  Kept& lasting = kept();
  std::unique_lock lock(lasting.mutex, std::try_to_lock);
  if (!lock) {
    Kept own;
    GnomeCapturer capturer(own);
    return capture_window_top(capturer, title);
  }
  GnomeCapturer capturer(lasting);
  return capture_window_top(capturer, title);
}

}  // namespace zelkin::probe::wayland
