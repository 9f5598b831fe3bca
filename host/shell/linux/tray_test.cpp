// The tray icon driven over a private session bus the way a desktop's tray host drives it: this
// test plays the StatusNotifierWatcher, reads the item's properties and the exported menu, and
// clicks.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/linux/tray_detail.hpp"
#include "shell/tray.hpp"

namespace {

using namespace zelkin::shell;
using namespace zelkin::shell::tray_detail;

// The private bus made in main. new_connection dials its address.
GTestDBus* g_test_bus = nullptr;

// Runs the default main context until cond holds or the time is up.
bool spin_until(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A 5 ms timer wakes the blocking iteration, so the loop rechecks the deadline even when no
  // other source is ready.
  guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The condition is checked before spinning, so one that already holds returns without running
  // the loop.
  bool ok = cond();
  while (!ok && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    ok = cond();
  }
  g_source_remove(tick);
  return ok;
}

// Runs the loop for ms milliseconds, letting pending callbacks fire. The condition never holds, so
// it always uses the full time.
void spin_for(int ms) {
  spin_until([] { return false; }, ms);
}

GDBusConnection* new_connection() {
  GError* error = nullptr;
  // A separate authenticated client connection to the private bus, so the fake host talks to the
  // tray as another process would.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(g_test_bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return c;
}

// An asynchronous call, waited for by spinning: the item answers on this same main context, so a
// blocking call would never be answered.
GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* params, std::string* error_text = nullptr) {
  // Filled by the reply callback. It lives on this stack frame while spin_until waits for done.
  struct Result {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } r;
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* e = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &e);
        if (e) r->error = e->message;
        g_clear_error(&e);
        r->done = true;
      },
      &r);
  EXPECT_TRUE(spin_until([&] { return r.done; }));
  if (error_text) *error_text = r.error;
  // A missing reply fails the test only when the caller did not ask for the error text.
  EXPECT_TRUE(r.value != nullptr || error_text) << method << ": " << r.error;
  return r.value;
}

// Asks the bus whether name has an owner. A failed call also gives false.
bool name_has_owner(GDBusConnection* c, const std::string& name) {
  GVariant* v = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  if (v) {
    g_variant_get(v, "(b)", &owned);
    g_variant_unref(v);
  }
  return owned;
}

// The desktop side: a StatusNotifierWatcher on its own connection that records registrations.
class FakeWatcher {
 public:
  FakeWatcher() : bus_(new_connection()) {}
  ~FakeWatcher() {
    stop();
    g_object_unref(bus_);
  }

  // Exports the watcher interface on its own connection, then takes the watcher's well-known name.
  // That makes the tray's name watch report it as appeared.
  void start() {
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)";
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(xml, &error);
    ASSERT_NE(node_, nullptr);
    // Captureless lambdas convert to the plain function pointers the vtable needs. self is the
    // FakeWatcher passed at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* w = static_cast<FakeWatcher*>(self);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // &s borrows the string from params, and push_back copies it into the vector.
            g_variant_get(params, "(&s)", &service);
            w->registered.push_back(service);
            w->senders.push_back(sender);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer) -> GVariant* {
          std::string p = prop;
          // Fixed answers for two properties. Any other property gets an empty string list.
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, kWatcherPath, node_->interfaces[0], &vtable, this,
                                                      nullptr, &error);
    ASSERT_NE(registration_, 0u);
    // Flag 4 asks the bus not to queue, as the tray does for its own name.
    GVariant* v = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", kWatcherName, 4u));
    ASSERT_NE(v, nullptr);
    g_variant_unref(v);
  }

  // Releases the name first, so the tray sees the watcher vanish, then unregisters the object. It
  // does nothing when the watcher was never started or is already stopped.
  void stop() {
    if (!registration_) return;
    GVariant* v = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                       g_variant_new("(s)", kWatcherName));
    if (v) g_variant_unref(v);
    g_dbus_connection_unregister_object(bus_, registration_);
    registration_ = 0;
    g_dbus_node_info_unref(node_);
    node_ = nullptr;
  }

  GDBusConnection* bus() { return bus_; }
  // The service names sent to RegisterStatusNotifierItem, in arrival order, and beside them the
  // unique bus name of each caller.
  std::vector<std::string> registered;
  std::vector<std::string> senders;

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher_ = std::make_unique<FakeWatcher>();
  }
  void TearDown() override {
    // The icon stops before the watcher's connection closes, and each test starts with no icon.
    stop_tray();
    watcher_.reset();
  }

  // Each show and quit request only bumps a counter, so tests can check which actions ran and how
  // often.
  TrayActions counting_actions() {
    return TrayActions{[this] { ++shows; }, [this] { ++quits; }};
  }

  // Starts the watcher and the icon and waits for the icon to register; returns its bus name.
  std::string start_registered() {
    // The watcher starts before the tray, so the first watch report is "appeared" and no no-host
    // message is printed.
    watcher_->start();
    EXPECT_EQ(start_tray(counting_actions()), std::nullopt);
    EXPECT_TRUE(spin_until([&] { return !watcher_->registered.empty(); }));
    // Returns an empty name when registration never came. The expectation above has already failed
    // in that case.
    return watcher_->registered.empty() ? std::string() : watcher_->registered.front();
  }

  // Calls on the item and calls on the menu go over the watcher's connection, as a desktop host's
  // calls would.
  GVariant* item_call(const std::string& item, const char* method, GVariant* params) {
    return call(watcher_->bus(), item, kItemPath, kItemInterface, method, params);
  }

  GVariant* menu_call(const std::string& item, const char* method, GVariant* params) {
    return call(watcher_->bus(), item, kMenuPath, "com.canonical.dbusmenu", method, params);
  }

 public:
  // Public so that click, a free function, can reach the menu.
  GVariant* menu(const std::string& item, const char* method, GVariant* params) { return menu_call(item, method, params); }

 protected:

  std::unique_ptr<FakeWatcher> watcher_;
  int shows = 0;
  int quits = 0;
};

// Traces argb32_network_order case by case. RGBA 1,2,3,4 becomes 4,1,2,3, and three channels add
// an opaque 255 alpha.
TEST(TrayPixmap, ConvertsRowsToArgbInNetworkOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pixels;
    int width, height, rowstride, channels;
    std::vector<std::uint8_t> want;
  };
  // In the padding case, rowstride 5 with three channels leaves bytes 9,9 after each pixel, and
  // they are skipped. Two channels, or zero width and height, give an empty result.
  const std::vector<Case> cases = {
      {"rgba", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 8, 4, {4, 1, 2, 3, 8, 5, 6, 7}},
      {"rgb is opaque", {1, 2, 3}, 1, 1, 3, 3, {255, 1, 2, 3}},
      {"row padding skipped", {1, 2, 3, 9, 9, 4, 5, 6, 9, 9}, 1, 2, 5, 3, {255, 1, 2, 3, 255, 4, 5, 6}},
      {"unknown layout gives nothing", {1, 2}, 1, 1, 2, 2, {}},
      {"empty picture", {}, 0, 0, 0, 4, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(argb32_network_order(c.pixels.data(), c.width, c.height, c.rowstride, c.channels), c.want) << c.name;
}

// Ids are matched exactly, so a capitalised or empty id maps to none.
TEST(TrayMenu, ItemIdsMapToActions) {
  EXPECT_EQ(menu_action_for("open"), MenuAction::show_main_window);
  EXPECT_EQ(menu_action_for("quit"), MenuAction::quit);
  EXPECT_EQ(menu_action_for("Quit"), MenuAction::none);
  EXPECT_EQ(menu_action_for(""), MenuAction::none);
}

// The tray starts with no watcher present, so it must print the no-host message once and register
// only when the watcher appears.
TEST_F(TrayTest, WaitsForATrayHostSaysSoOnceAndRegistersWhenOneAppears) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(start_tray(counting_actions()), std::nullopt);
  // Gives the name watch time to report that no owner exists, so the message is printed.
  spin_for(200);
  watcher_->start();
  ASSERT_TRUE(spin_until([&] { return watcher_->registered.size() == 1; }));
  // The host restarts: the icon registers again, without a second message.
  watcher_->stop();
  spin_for(100);
  watcher_->start();
  ASSERT_TRUE(spin_until([&] { return watcher_->registered.size() == 2; }));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string needle = "no tray host";
  // Searching again from just past the first hit shows the message came only once.
  const auto first = err.find(needle);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(needle, first + 1), std::string::npos) << err;
  // rfind with position 0 matches only at the start, so this checks the name's prefix.
  EXPECT_EQ(watcher_->registered[0].rfind("org.kde.StatusNotifierItem-", 0), 0u) << watcher_->registered[0];
  EXPECT_TRUE(name_has_owner(watcher_->bus(), watcher_->registered[0]));
}

TEST_F(TrayTest, ShowsTheProgramIconAndTooltip) {
  // Reads all item properties in one GetAll call, then checks the status, title, menu path,
  // ItemIsMenu, tooltip and every icon size.
  const std::string item = start_registered();
  GVariant* all = call(watcher_->bus(), item, kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", kItemInterface));
  ASSERT_NE(all, nullptr);
  GVariant* props = g_variant_get_child_value(all, 0);
  GVariantDict dict;
  g_variant_dict_init(&dict, props);

  const gchar* s = nullptr;
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Status", "&s", &s));
  EXPECT_STREQ(s, "Active");
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Title", "&s", &s));
  EXPECT_STREQ(s, "Zelk In for laptop");
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Menu", "&o", &s));
  EXPECT_STREQ(s, "/MenuBar");
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);

  GVariant* tooltip = g_variant_dict_lookup_value(&dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Zelk In for laptop");
  g_variant_unref(tooltip);

  GVariant* pixmaps = g_variant_dict_lookup_value(&dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, h);
    EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(w) * h * 4);
    // The icon is opaque in its middle.
    gsize n = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    // Alpha is the first of each pixel's four bytes. For the 16×16 icon the middle pixel, at row 8
    // and column 8, starts at (8 * 16 + 8) * 4 = 544.
    EXPECT_EQ(argb[(static_cast<gsize>(h / 2) * w + w / 2) * 4], 255) << w;
    g_variant_unref(bytes);
    sizes.push_back(w);
  }
  // Every compiled-in size, in the order the tray loads them.
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256}));
  g_variant_unref(pixmaps);
  g_variant_dict_clear(&dict);
  g_variant_unref(props);
  g_variant_unref(all);
}

TEST_F(TrayTest, LeftClickShowsTheWindowAndOtherClicksDoNothing) {
  const std::string item = start_registered();
  // SecondaryActivate and Scroll are sent first, and neither may call show.
  for (auto [method, params] : std::vector<std::pair<const char*, GVariant*>>{
           {"SecondaryActivate", g_variant_new("(ii)", 5, 5)},
           {"Scroll", g_variant_new("(is)", 120, "vertical")},
       }) {
    GVariant* v = item_call(item, method, params);
    if (v) g_variant_unref(v);
  }
  // Gives any stray action time to run before checking that none did.
  spin_for(50);
  EXPECT_EQ(shows, 0);
  GVariant* v = item_call(item, "Activate", g_variant_new("(ii)", 10, 10));
  if (v) g_variant_unref(v);
  EXPECT_TRUE(spin_until([&] { return shows == 1; }));
  EXPECT_EQ(quits, 0);
}

struct MenuEntry {
  int id;
  std::string label;
  GVariant* props;
};

// Returns the root's direct children with their id, label and property dict. The caller must unref
// each entry's props.
std::vector<MenuEntry> menu_children(GVariant* layout_reply) {
  // (u(ia{sv}av)): revision, then the root with its children as variants.
  std::vector<MenuEntry> out;
  GVariant* root = g_variant_get_child_value(layout_reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    GVariantDict d;
    g_variant_dict_init(&d, props);
    const gchar* label = nullptr;
    if (g_variant_dict_lookup(&d, "label", "&s", &label)) e.label = label;
    g_variant_dict_clear(&d);
    e.props = props;
    out.push_back(e);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST_F(TrayTest, MenuHoldsOpenAboveQuitAndNothingElse) {
  const std::string item = start_registered();
  // Asks for the layout from root 0 to every depth (-1), with no property filter.
  GVariant* layout = menu_call(item, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  auto children = menu_children(layout);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].label, "Open Zelk In");
  EXPECT_EQ(children[1].label, "Quit");
  for (auto& c : children) {
    GVariantDict d;
    g_variant_dict_init(&d, c.props);
    // Plain items: none of these optional properties may be set.
    for (const char* absent : {"type", "shortcut", "toggle-type", "children-display"})
      EXPECT_FALSE(g_variant_dict_contains(&d, absent)) << c.label << " has " << absent;
    gboolean enabled = TRUE;
    // "enabled" may be absent, which counts as enabled. If it is present it must be true.
    if (g_variant_dict_lookup(&d, "enabled", "b", &enabled)) {
      EXPECT_TRUE(enabled) << c.label;
    }
    g_variant_dict_clear(&d);
    g_variant_unref(c.props);
  }
  g_variant_unref(layout);
}

// Clicks a menu entry by its label, as the tray host does when the user picks it.
void click(TrayTest* t, const std::string& item, const std::string& label) {
  GVariant* layout = t->menu(item, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  int id = -1;
  for (auto& c : menu_children(layout)) {
    if (c.label == label) id = c.id;
    g_variant_unref(c.props);
  }
  g_variant_unref(layout);
  ASSERT_NE(id, -1) << label;
  // The arguments are item id, "clicked", event data and a timestamp, which is what a host sends
  // when the user picks an entry.
  GVariant* v = t->menu(item, "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (v) g_variant_unref(v);
}

TEST_F(TrayTest, OpenShowsTheWindow) {
  const std::string item = start_registered();
  click(this, item, "Open Zelk In");
  EXPECT_TRUE(spin_until([&] { return shows == 1; }));
  EXPECT_EQ(quits, 0);
}

// quit_later stops the tray before calling quit, so by the time quits reaches 1 the icon's bus
// name is already released.
TEST_F(TrayTest, QuitRemovesTheIconThenQuits) {
  const std::string item = start_registered();
  click(this, item, "Quit");
  EXPECT_TRUE(spin_until([&] { return quits == 1; }));
  EXPECT_EQ(shows, 0);
  EXPECT_FALSE(name_has_owner(watcher_->bus(), item));
}

TEST_F(TrayTest, ASecondIconIsRefusedAndAStoppedOneCanStartAgain) {
  watcher_->start();
  ASSERT_EQ(start_tray(counting_actions()), std::nullopt);
  // The second start fails while the first icon keeps running and registers exactly once.
  EXPECT_NE(start_tray(counting_actions()), std::nullopt);
  ASSERT_TRUE(spin_until([&] { return watcher_->registered.size() == 1; }));
  stop_tray();
  stop_tray();  // harmless twice
  // After stop_tray a new icon starts, takes a new name from the serial and registers again.
  EXPECT_EQ(start_tray(counting_actions()), std::nullopt);
  EXPECT_TRUE(spin_until([&] { return watcher_->registered.size() == 2; }));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private session bus for this process, so the tests never touch the desktop's own.
  const bool listing = GTEST_FLAG_GET(list_tests);
  // Listing tests runs none of them, so no bus is started for it.
  if (!listing) {
    // GTestDBus gives this process its own session bus, and g_test_dbus_up points the session-bus
    // address at it, so start_tray's session lookup reaches the private bus.
    g_test_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(g_test_bus);
  }
  const int result = RUN_ALL_TESTS();
  if (!listing) g_test_dbus_stop(g_test_bus);
  return result;
}
