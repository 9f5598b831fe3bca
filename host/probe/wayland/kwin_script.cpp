// KDE Plasma's windows from a KWin script: loaded over D-Bus (org.kde.KWin /Scripting), it sends the
// window list back to an object of ours on the session bus whenever a window comes, goes, is
// retitled or gets the focus, and is unloaded when the connection goes. Only KWin's own calls are
// taken.
#include "wayland_platform.hpp"

#include "../unicode.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace zelkin::probe::wayland {

namespace {

constexpr const char* object_path = "/com/vantorel/zelkin/KWinWindows";
constexpr const char* interface_name = "com.vantorel.zelkin.KWinWindows";
constexpr const char* interface_xml =
    "<node><interface name='com.vantorel.zelkin.KWinWindows'>"
    "<method name='Report'><arg type='s' name='windows' direction='in'/></method>"
    "</interface></node>";
// A desktop's list is well under this; more is not a list to use.
constexpr std::size_t max_report = 4u << 20;
constexpr std::size_t max_windows = 4096;
constexpr auto first_report_limit = std::chrono::milliseconds(2000);
constexpr int call_ms = 2000;

// Sends the windows of the current desktop (or on all desktops), as JSON, to `service`.
std::string script_text(const std::string& service) {
  return R"(// Zelk In: sends the window list to the program that loaded this script.
function zelkinReport(gone) {
  var list = [];
  var clients = workspace.clientList();
  for (var i = 0; i < clients.length; ++i) {
    var c = clients[i];
    if (c === gone || !(c.normalWindow || c.dialog)) continue;
    list.push({id: String(c.internalId), title: String(c.caption), app: String(c.resourceClass),
               desktop_file: String(c.desktopFileName), pid: Number(c.pid),
               active: workspace.activeClient === c,
               shown: c.onAllDesktops || c.desktop === workspace.currentDesktop,
               minimized: Boolean(c.minimized), stacking: Number(c.stackingOrder)});
  }
  callDBus(")" + service + R"(", ")" + object_path + R"(", ")" + interface_name + R"(", "Report",
           JSON.stringify(list));
}
function zelkinWatch(c) {
  c.captionChanged.connect(function () { zelkinReport(null); });
  if (c.minimizedChanged) c.minimizedChanged.connect(function () { zelkinReport(null); });
  if (c.stackingOrderChanged) c.stackingOrderChanged.connect(function () { zelkinReport(null); });
}
var zelkinClients = workspace.clientList();
for (var i = 0; i < zelkinClients.length; ++i) zelkinWatch(zelkinClients[i]);
workspace.clientAdded.connect(function (c) { zelkinWatch(c); zelkinReport(null); });
workspace.clientRemoved.connect(function (c) { zelkinReport(c); });
workspace.clientActivated.connect(function () { zelkinReport(null); });
workspace.currentDesktopChanged.connect(function () { zelkinReport(null); });
zelkinReport(null);
)";
}

// A script of ours outlives its process when that process crashed (its file is left in the runtime
// folder) or replaced itself by exec (same pid, so KWin would refuse the name): such scripts are
// unloaded before ours is loaded. A script of another running process is left alone.
void unload_stale_scripts(GDBusConnection* bus, const char* runtime) {
  GDir* folder = g_dir_open(runtime, 0, nullptr);
  if (!folder) return;
  constexpr std::string_view prefix = "zelkin-windows-", suffix = ".js";
  const pid_t own = getpid();
  while (const char* entry = g_dir_read_name(folder)) {
    const std::string_view name = entry;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string digits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid != own && (kill(pid, 0) == 0 || errno == EPERM)) continue;
    const std::string plugin(name.substr(0, name.size() - suffix.size()));
    GVariant* done = g_dbus_connection_call_sync(bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                                 "unloadScript", g_variant_new("(s)", plugin.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, nullptr);
    if (done) g_variant_unref(done);
    unlink((std::string(runtime) + "/" + entry).c_str());
  }
  g_dir_close(folder);
}

struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() { g_clear_error(&error); }
  std::string text(const char* otherwise) const { return error ? error->message : otherwise; }
};

}  // namespace

class KwinWindows {
 public:
  static std::shared_ptr<KwinWindows> start(std::string& why_not);
  ~KwinWindows();
  // The latest list (waiting for the first at most a little while), or nothing.
  std::optional<std::vector<KwinWindow>> windows();

 private:
  KwinWindows() = default;
  bool begin(std::string& why_not);
  void take_report(const char* sender, const char* json);
  static void method_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  std::string kwin_owner_;
  std::string plugin_;
  std::string script_path_;
  bool loaded_ = false;

  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<std::vector<KwinWindow>> latest_;
  std::map<std::string, std::uint32_t> ids_;  // KWin's window id → ours
  std::uint32_t next_id_ = 1;
};

std::shared_ptr<KwinWindows> KwinWindows::start(std::string& why_not) {
  std::shared_ptr<KwinWindows> windows(new KwinWindows);
  if (!windows->begin(why_not)) return nullptr;
  return windows;
}

bool KwinWindows::begin(std::string& why_not) {
  GErrorText error;
  // A private connection whose object is served by a loop of our own.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
  if (!address) {
    why_not = "no session bus: " + error.text("unknown error");
    return false;
  }
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error.error);
  g_free(address);
  if (bus_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    static const GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, object_path, node->interfaces[0], &vtable, this, nullptr,
                                                      &error.error);
    g_dbus_node_info_unref(node);
  }
  g_main_context_pop_thread_default(context_);
  if (!bus_ || !registration_) {
    why_not = "cannot serve the KWin script's reports: " + error.text("unknown error");
    return false;
  }
  GVariant* owner = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", "org.kde.KWin"),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &error.error);
  if (!owner) {
    why_not = "KWin is not on the session bus (org.kde.KWin)";
    return false;
  }
  const gchar* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  kwin_owner_ = name;
  g_variant_unref(owner);

  loop_ = g_main_loop_new(context_, FALSE);
  try {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  } catch (const std::system_error&) {
    why_not = "no thread for the KWin script's reports";
    return false;
  }

  const char* runtime = g_get_user_runtime_dir();
  unload_stale_scripts(bus_, runtime);
  plugin_ = "zelkin-windows-" + std::to_string(getpid());
  script_path_ = std::string(runtime) + "/" + plugin_ + ".js";
  {
    std::ofstream file(script_path_, std::ios::trunc);
    file << script_text(g_dbus_connection_get_unique_name(bus_));
    if (!file.flush()) {
      why_not = "cannot write the KWin script to " + script_path_;
      return false;
    }
  }
  GVariant* id = g_dbus_connection_call_sync(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                             g_variant_new("(ss)", script_path_.c_str(), plugin_.c_str()),
                                             G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &error.error);
  if (!id) {
    why_not = "KWin did not load the script: " + error.text("unknown error");
    return false;
  }
  gint32 number = -1;
  g_variant_get(id, "(i)", &number);
  g_variant_unref(id);
  if (number < 0) {
    why_not = "KWin refused the script (is scripting turned off?)";
    return false;
  }
  loaded_ = true;
  GVariant* started = g_dbus_connection_call_sync(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, &error.error);
  if (!started) {
    why_not = "KWin did not start the script: " + error.text("unknown error");
    return false;
  }
  g_variant_unref(started);
  return true;
}

KwinWindows::~KwinWindows() {
  if (loaded_) {
    GVariant* done = g_dbus_connection_call_sync(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                                 "unloadScript", g_variant_new("(s)", plugin_.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, call_ms, nullptr, nullptr);
    if (done) g_variant_unref(done);
  }
  if (!script_path_.empty()) unlink(script_path_.c_str());
  if (loop_) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
  }
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (context_) g_main_context_unref(context_);
}

void KwinWindows::method_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& self = *static_cast<KwinWindows*>(data);
  if (!sender || self.kwin_owner_ != sender || std::string_view(method) != "Report") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "only KWin reports here");
    return;
  }
  const gchar* json = nullptr;
  g_variant_get(parameters, "(&s)", &json);
  try {
    self.take_report(sender, json);
  } catch (...) {
    // An allocation failure: this report is dropped, the next one comes at the next change.
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void KwinWindows::take_report(const char*, const char* json) {
  const std::string_view text(json ? json : "");
  if (text.size() > max_report) return;
  const auto list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array() || list.size() > max_windows) return;
  std::vector<KwinWindow> windows;
  std::lock_guard lock(mutex_);
  for (const auto& item : list) {
    if (!item.is_object()) return;
    const auto text_of = [&](const char* key) {
      const auto found = item.find(key);
      return found != item.end() && found->is_string() ? valid_utf8(found->get<std::string>()) : std::string();
    };
    const auto flag = [&](const char* key) {
      const auto found = item.find(key);
      return found != item.end() && found->is_boolean() && found->get<bool>();
    };
    KwinWindow window;
    const std::string kwin_id = text_of("id");
    auto known = ids_.find(kwin_id);
    if (known == ids_.end()) known = ids_.emplace(kwin_id, next_id_++).first;
    window.id = known->second;
    window.handle = kwin_id;
    window.title = text_of("title");
    window.app_id = text_of("desktop_file");
    if (window.app_id.empty()) window.app_id = text_of("app");
    if (const auto pid = item.find("pid"); pid != item.end() && pid->is_number()) {
      const double value = pid->get<double>();
      window.pid = value > 0 && value < 4194304 ? static_cast<std::int64_t>(value) : 0;
    }
    window.active = flag("active");
    window.shown = flag("shown");
    window.minimised = flag("minimized");
    if (const auto stacking = item.find("stacking"); stacking != item.end() && stacking->is_number()) {
      const double value = stacking->get<double>();
      window.stacking = value > -1e9 && value < 1e9 ? static_cast<std::int64_t>(value) : 0;
    }
    windows.push_back(std::move(window));
  }
  latest_ = std::move(windows);
  reported_.notify_all();
}

std::optional<std::vector<KwinWindow>> KwinWindows::windows() {
  std::unique_lock lock(mutex_);
  reported_.wait_for(lock, first_report_limit, [&] { return latest_.has_value(); });
  return latest_;
}

std::optional<std::vector<KwinWindow>> kwin_windows(std::string& why_not) {
  static std::mutex mutex;
  static std::shared_ptr<KwinWindows> kept;
  static std::string kept_why;
  std::shared_ptr<KwinWindows> current;
  {
    std::lock_guard lock(mutex);
    if (!kept) kept = KwinWindows::start(kept_why);
    current = kept;
    why_not = kept_why;
  }
  if (!current) return std::nullopt;
  auto windows = current->windows();
  if (!windows) why_not = "the KWin script sent no window list";
  return windows;
}

}  // namespace zelkin::probe::wayland
