// The browser-address reader against a stand-in accessibility bus: a private bus daemon with a
// registry and one browser process whose windows stop answering.
// gtest before Xlib's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "linux/linux_platform.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace zelkin::probe::linux_x11 {
namespace {

constexpr const char* kAccessibleXml = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
    <property name="Name" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.atspi.Collection">
    <method name="GetMatches">
      <arg direction="in" type="(aiia{ss}iaiiasib)"/><arg direction="in" type="u"/>
      <arg direction="in" type="i"/><arg direction="in" type="b"/>
      <arg direction="out" type="a(so)"/>
    </method>
  </interface>
</node>)xml";

const char* const kTitles[] = {"One - Chromium", "Two - Chromium", "Three - Chromium"};

// A hung browser: it lists its windows, then never answers a search inside one.
struct StandIn {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kAccessibleXml, nullptr);
  GDBusConnection* registry = nullptr;
  GDBusConnection* browser = nullptr;
  std::atomic<int> searches{0};
  GList* held = nullptr;  // unanswered calls, kept so they never time out on this side

  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  static void method(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* name,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    const std::string object = path;
    if (std::string(interface) == "org.a11y.atspi.Collection") {
      ++self->searches;
      self->held = g_list_prepend(self->held, g_object_ref(invocation));
      return;
    }
    if (std::string(name) == "GetRole") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 23u));  // a frame
      return;
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
    if (g_dbus_method_invocation_get_connection(invocation) == self->registry) {
      g_variant_builder_add(&children, "(so)", g_dbus_connection_get_unique_name(self->browser),
                            "/org/a11y/atspi/accessible/root");
    } else if (object == "/org/a11y/atspi/accessible/root") {
      for (int i = 0; i < 3; ++i)
        g_variant_builder_add(&children, "(so)", g_dbus_connection_get_unique_name(self->browser),
                              ("/frame" + std::to_string(i)).c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &children));
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GError**,
                            gpointer) {
    const std::string object = path;
    if (object.rfind("/frame", 0) == 0) return g_variant_new_string(kTitles[std::stoi(object.substr(6))]);
    return g_variant_new_string("Chromium");
  }

  void serve(GDBusConnection* connection, const char* path) {
    static const GDBusInterfaceVTable vtable = {&StandIn::method, &StandIn::property, nullptr, {}};
    for (int i = 0; info->interfaces[i]; ++i)
      g_dbus_connection_register_object(connection, path, info->interfaces[i], &vtable, this, nullptr, nullptr);
  }
};

TEST(BrowserAddressReader, AHungBrowserCostsOneTimeOutPerReading) {
  // A private bus daemon stands in for the accessibility bus.
  gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                   const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
  GPid daemon = 0;
  gint out = -1;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon,
                                       nullptr, &out, nullptr, nullptr))
      << "dbus-daemon is needed for this test";
  std::string address;
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') address += c;
  ASSERT_FALSE(address.empty());
  setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);

  // The stand-in answers on its own thread, as other processes would.
  StandIn stand_in;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::atomic<bool> ready{false};
  std::thread service([&] {
    g_main_context_push_thread_default(context);
    stand_in.registry = StandIn::connect(address);
    stand_in.browser = StandIn::connect(address);
    g_bus_own_name_on_connection(stand_in.registry, "org.a11y.atspi.Registry", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                 nullptr, nullptr, nullptr);
    stand_in.serve(stand_in.registry, "/org/a11y/atspi/accessible/root");
    for (const char* path : {"/org/a11y/atspi/accessible/root", "/frame0", "/frame1", "/frame2"})
      stand_in.serve(stand_in.browser, path);
    ready = true;
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the registry's name is taken

  {
    BrowserAddressReader reader;  // one reading
    for (const char* title : kTitles) {
      WindowDescription window;
      window.title = title;
      window.executable = "chromium";
      window.pid = getpid();  // the stand-in browser lives in this process
      const auto address = reader.read(window);
      EXPECT_TRUE(!address || address->empty()) << title;
    }
  }
  EXPECT_EQ(stand_in.searches.load(), 1) << "each window of the hung browser waited for its own time-out";

  g_main_loop_quit(loop);
  service.join();
  g_list_free_full(stand_in.held, g_object_unref);
  g_object_unref(stand_in.registry);
  g_object_unref(stand_in.browser);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  g_dbus_node_info_unref(stand_in.info);
  kill(daemon, SIGTERM);
  g_spawn_close_pid(daemon);
  close(out);
  unsetenv("AT_SPI_BUS_ADDRESS");
}

}  // namespace
}  // namespace zelkin::probe::linux_x11
