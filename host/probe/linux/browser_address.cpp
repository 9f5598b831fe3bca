#include "linux_platform.hpp"

#include "../app_name.hpp"

// Only the protocol's constants (roles, match types, sort orders) come from libatspi's headers.
// The calls go straight over D-Bus with GDBus: libatspi dispatches accessibility events from
// inside its blocking calls and deadlocks when readings run on worker threads, while a GDBus
// connection is thread-safe, subscribes to nothing and takes a time-out on every call.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace zelkin::probe::linux_x11 {

namespace {

// A hung browser must not hold the reading for long.
constexpr int call_timeout_ms = 600;
constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";

enum class Browser { none, chromium, firefox };

Browser browser_kind(const std::string& executable) {
  static const std::set<std::string> chromium_family = {
      "chrome", "chromium", "chromium-browser", "google-chrome", "brave", "brave-browser", "msedge",
      "microsoft-edge", "vivaldi", "vivaldi-bin", "opera", "yandex_browser", "thorium"};
  static const std::set<std::string> firefox_family = {"firefox", "firefox-esr", "firefox-bin", "librewolf",
                                                       "waterfox", "floorp"};
  const std::string name = app_name(executable);
  if (chromium_family.count(name)) return Browser::chromium;
  if (firefox_family.count(name)) return Browser::firefox;
  return Browser::none;
}

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An accessible object: the bus name of its application and its object path.
struct Node {
  std::string bus;
  std::string path;
};

// Bus connections (one per browser process) that timed out during this reading.
using Stalled = std::set<std::string>;

class Bus {
 public:
  Bus(GDBusConnection* connection, Stalled& stalled) : connection_(connection), stalled_(stalled) {}

  Variant call(const Node& node, const char* interface, const char* method, GVariant* args,
               const char* reply_type) {
    return call_to(node.bus, node.path.c_str(), interface, method, args, reply_type);
  }

  // One time-out is enough: a peer that hangs once is left alone for the rest of the reading, so
  // a hung browser with many windows costs one time-out, not one per window.
  Variant call_to(const std::string& peer, const char* path, const char* interface, const char* method,
                  GVariant* args, const char* reply_type) {
    if (stalled_.count(peer)) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, peer.c_str(), path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  call_timeout_ms, nullptr, &error);
    if (error) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) stalled_.insert(peer);
      g_error_free(error);
    }
    return Variant(reply);
  }

  // The accessibles of an "(a(so))" reply; none for a failed call.
  static std::vector<Node> nodes_in(const Variant& reply) {
    std::vector<Node> nodes;
    if (!reply) return nodes;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) nodes.push_back({bus, path});
    g_variant_iter_free(iter);
    return nodes;
  }

  std::vector<Node> children(const Node& node) {
    return nodes_in(call(node, accessible_interface, "GetChildren", nullptr, "(a(so))"));
  }

  std::optional<std::uint32_t> role(const Node& node) {
    auto reply = call(node, accessible_interface, "GetRole", nullptr, "(u)");
    if (!reply) return std::nullopt;
    std::uint32_t role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    return role;
  }

  std::string name(const Node& node) {
    auto reply = call(node, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", accessible_interface, "Name"), "(v)");
    if (!reply) return {};
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    Variant value(inner);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return {};
    return g_variant_get_string(value.get(), nullptr);
  }

  std::optional<std::string> attribute(const Node& node, const char* key) {
    auto reply = call(node, accessible_interface, "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return std::nullopt;
    GVariant* dict = g_variant_get_child_value(reply.get(), 0);
    Variant owned(dict);
    const gchar* value = nullptr;
    if (!g_variant_lookup(dict, key, "&s", &value)) return std::nullopt;
    return std::string(value);
  }

  std::string text(const Node& node) {
    auto reply = call(node, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (!reply) return {};
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return text;
  }

  std::string document_attribute(const Node& node, const char* key) {
    auto reply = call(node, "org.a11y.atspi.Document", "GetAttributeValue", g_variant_new("(s)", key), "(s)");
    if (!reply) return {};
    const gchar* value = nullptr;
    g_variant_get(reply.get(), "(&s)", &value);
    return value;
  }

  std::optional<std::uint32_t> process_of(const std::string& bus_name) {
    auto reply = call_to("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    std::uint32_t pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
  }

  // Descendants of `node` with `role`, in tree order, at most `limit` of them, found by the
  // application itself in one call.
  std::vector<Node> descendants_with_role(const Node& node, AtspiRole role, int limit) {
    std::array<gint32, 4> roles{};
    roles[role / 32] |= static_cast<gint32>(1u << (role % 32));
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_add(&states, "i", 0);
    GVariantBuilder role_bits;
    g_variant_builder_init(&role_bits, G_VARIANT_TYPE("ai"));
    for (const gint32 bits : roles) g_variant_builder_add(&role_bits, "i", bits);
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, static_cast<gint32>(ATSPI_Collection_MATCH_ALL),
                                   nullptr, static_cast<gint32>(ATSPI_Collection_MATCH_ALL), &role_bits,
                                   static_cast<gint32>(ATSPI_Collection_MATCH_ANY), nullptr,
                                   static_cast<gint32>(ATSPI_Collection_MATCH_ALL), FALSE);
    auto reply = call(node, "org.a11y.atspi.Collection", "GetMatches",
                      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                    static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL), limit, TRUE),
                      "(a(so))");
    return nodes_in(reply);
  }

 private:
  GDBusConnection* connection_;
  Stalled& stalled_;
};

bool session_bus_known() {
  // Without an address GLib would try to autolaunch a session bus, once per reading.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

std::optional<std::string> accessibility_bus_address() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return std::string(address);
  if (!session_bus_known()) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
  g_object_unref(session);
  if (error) g_error_free(error);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string result = address ? address : "";
  g_variant_unref(reply);
  if (result.empty()) return std::nullopt;
  return result;
}

// The connection to the accessibility bus, shared by all readings (GDBus connections may be used
// from any thread) and opened again when it was closed.
std::mutex connection_mutex;
GDBusConnection* shared_connection = nullptr;
// After a failed attempt the bus is not looked for again for a while: readings come every second.
std::chrono::steady_clock::time_point next_attempt{};

GDBusConnection* accessibility_bus() {
  std::lock_guard lock(connection_mutex);
  if (shared_connection && !g_dbus_connection_is_closed(shared_connection)) return G_DBUS_CONNECTION(g_object_ref(shared_connection));
  if (shared_connection) g_clear_object(&shared_connection);
  const auto now = std::chrono::steady_clock::now();
  if (now < next_attempt) return nullptr;
  next_attempt = now + std::chrono::seconds(10);
  const auto address = accessibility_bus_address();
  if (!address) return nullptr;
  GError* error = nullptr;
  shared_connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  if (!shared_connection) return nullptr;
  next_attempt = {};
  g_dbus_connection_set_exit_on_close(shared_connection, FALSE);
  return G_DBUS_CONNECTION(g_object_ref(shared_connection));
}

// What one reading has learnt of the accessibility tree.
struct Tree {
  Stalled stalled;
  std::optional<std::vector<Node>> applications;
  std::map<std::string, std::optional<std::uint32_t>> pids;                        // by bus name
  std::map<std::string, std::vector<std::pair<Node, std::string>>> named_children;  // by bus name
};

std::optional<Node> application_of(Bus& bus, Tree& tree, pid_t pid) {
  if (!tree.applications) tree.applications = bus.children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"});
  for (const auto& application : *tree.applications) {
    auto known = tree.pids.find(application.bus);
    if (known == tree.pids.end()) known = tree.pids.emplace(application.bus, bus.process_of(application.bus)).first;
    if (known->second && static_cast<pid_t>(*known->second) == pid) return application;
  }
  return std::nullopt;
}

std::optional<Node> frame_titled(Bus& bus, Tree& tree, const Node& application, const std::string& title) {
  auto known = tree.named_children.find(application.bus);
  if (known == tree.named_children.end()) {
    std::vector<std::pair<Node, std::string>> children;
    for (auto& child : bus.children(application)) {
      std::string name = bus.name(child);
      children.emplace_back(std::move(child), std::move(name));
    }
    known = tree.named_children.emplace(application.bus, std::move(children)).first;
  }
  for (const auto& [child, name] : known->second)
    if (name == title) return child;
  // A browser with one window: its frame may be named a little differently from the X title.
  std::optional<Node> only;
  int frames = 0;
  for (const auto& [child, name] : known->second) {
    const auto role = bus.role(child);
    if (!role || (*role != ATSPI_ROLE_FRAME && *role != ATSPI_ROLE_WINDOW)) continue;
    ++frames;
    only = child;
  }
  return frames == 1 ? only : std::nullopt;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_address_bar(Bus& bus, const Node& entry, Browser browser) {
  const std::string name = bus.name(entry);
  if (browser == Browser::chromium) return name == "Address and search bar";
  if (bus.attribute(entry, "id") == std::optional<std::string>("urlbar-input")) return true;
  return lower_ascii(name).find("address") != std::string::npos;
}

std::string document_address(Bus& bus, const Node& frame) {
  for (const auto& document : bus.descendants_with_role(frame, ATSPI_ROLE_DOCUMENT_WEB, 1)) {
    for (const char* key : {"DocURL", "URI"}) {
      std::string address = bus.document_attribute(document, key);
      if (!address.empty()) return address;
    }
  }
  return {};
}

}  // namespace

bool reads_addresses_of(const std::string& executable) { return browser_kind(executable) != Browser::none; }

const AddressMemory::Answer* AddressMemory::same_window(const WindowDescription& window) const {
  const auto found = answers_.find({window.id, window.executable});
  if (found == answers_.end()) return nullptr;
  const Answer& answer = found->second;
  return answer.pid == window.pid && answer.title == window.title ? &answer : nullptr;
}

std::optional<std::optional<std::string>> AddressMemory::recall(const WindowDescription& window,
                                                               Clock::time_point now) const {
  const Answer* answer = same_window(window);
  if (!answer || now - answer->read_at >= max_age) return std::nullopt;
  return answer->address;
}

std::optional<AddressMemory::Bar> AddressMemory::bar_of(const WindowDescription& window) const {
  const Answer* answer = same_window(window);
  return answer ? answer->bar : std::nullopt;
}

void AddressMemory::keep(const WindowDescription& window, const std::optional<std::string>& address,
                         Clock::time_point now, std::optional<Bar> bar) {
  // Windows that closed (or stopped being asked about) are forgotten after a while.
  constexpr auto forget_after = std::chrono::seconds(60);
  std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.read_at >= forget_after; });
  answers_[{window.id, window.executable}] = Answer{window.pid, window.title, address, std::move(bar), now};
}

struct BrowserAddressReader::Seen {
  Tree tree;
};

BrowserAddressReader::BrowserAddressReader(AddressMemory* memory)
    : seen_(std::make_unique<Seen>()), memory_(memory) {}
BrowserAddressReader::~BrowserAddressReader() = default;

std::optional<std::string> BrowserAddressReader::read(const WindowDescription& window) {
  if (browser_kind(window.executable) == Browser::none) return std::string();
  if (!memory_) return read_now(window, nullptr);
  const auto now = AddressMemory::Clock::now();
  if (auto known = memory_->recall(window, now)) return *known;
  // The bar found last time, asked again: while it still shows an address, a search of the
  // window would find that same bar first.
  if (const auto bar = memory_->bar_of(window)) {
    if (auto address = read_bar(*bar); address && !address->empty()) {
      memory_->keep(window, address, now, bar);
      return address;
    }
  }
  std::optional<AddressMemory::Bar> bar;
  auto address = read_now(window, &bar);
  memory_->keep(window, address, now, std::move(bar));
  return address;
}

std::optional<std::string> BrowserAddressReader::read_bar(const AddressMemory::Bar& bar) {
  GDBusConnection* connection = accessibility_bus();
  if (!connection) return std::nullopt;
  Bus bus(connection, seen_->tree.stalled);
  std::optional<std::string> address = bus.text({bar.first, bar.second});
  g_object_unref(connection);
  return address;
}

std::optional<std::string> BrowserAddressReader::read_now(const WindowDescription& window,
                                                          std::optional<AddressMemory::Bar>* bar) {
  const Browser browser = browser_kind(window.executable);
  if (browser == Browser::none) return std::string();
  if (window.pid <= 0) return std::nullopt;
  GDBusConnection* connection = accessibility_bus();
  if (!connection) return std::nullopt;
  Bus bus(connection, seen_->tree.stalled);
  std::optional<std::string> address;
  if (const auto application = application_of(bus, seen_->tree, static_cast<pid_t>(window.pid))) {
    if (const auto frame = frame_titled(bus, seen_->tree, *application, window.title)) {
      // The toolbar comes before the page in tree order: the first few entries hold the bar.
      for (const auto& entry : bus.descendants_with_role(*frame, ATSPI_ROLE_ENTRY, 8)) {
        if (is_address_bar(bus, entry, browser)) {
          address = bus.text(entry);
          if (bar && !address->empty()) *bar = AddressMemory::Bar{entry.bus, entry.path};
          break;
        }
      }
      if (!address || address->empty()) address = document_address(bus, *frame);
    }
  }
  g_object_unref(connection);
  return address;
}

}  // namespace zelkin::probe::linux_x11
