// zelkin-tray-watcher: a minimal desktop tray host for tests. It owns
// org.kde.StatusNotifierWatcher on the session bus and prints one line per registered icon:
//   registered <service> <sender>
// so an end-to-end test can see the program's icon arrive, then drive it with gdbus.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Introspection data for the watcher interface. main exports node->interfaces[0], so this
// interface has to stay the first one in the node.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Every service name passed to RegisterStatusNotifierItem, in arrival order and with duplicates
// kept. The RegisteredStatusNotifierItems property returns all of them.
std::vector<std::string> g_items;

// Handles every method call on the exported object. Only RegisterStatusNotifierItem records and
// announces anything. RegisterStatusNotifierHost and any other method just get an empty reply.
void on_method(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    // "&s" borrows the string from params without copying, so service is valid only while params
    // lives. emplace_back stores its own copy.
    g_variant_get(params, "(&s)", &service);
    g_items.emplace_back(service);
    std::printf("registered %s %s\n", service, sender);
    // Flushed at once so a test reading the pipe sees the line immediately, not when the buffer
    // fills.
    std::fflush(stdout);
    // A null destination broadcasts the signal, on the same object path and interface the call
    // arrived on.
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Property getter. ProtocolVersion and IsStatusNotifierHostRegistered are fixed values. Every
// other name falls through to the list of registered items.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  std::string p = name;
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

// Read-only properties, so no set_property handler is given.
const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {}};

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "zelkin-tray-watcher: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  if (!node || !g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                                  nullptr, nullptr, &error)) {
    std::fprintf(stderr, "zelkin-tray-watcher: %s\n", error ? error->message : "cannot export the watcher");
    return 1;
  }
  // The name is requested only after the object is exported, so a client that sees the name can
  // already call it. Flag 4 is the D-Bus do-not-queue flag: a taken name yields a reply code other
  // than 1 (primary owner) instead of a place in the queue.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 code = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
  }
  // A failed call leaves code at 0, so it is reported the same way as a taken name.
  if (code != 1) {
    std::fprintf(stderr, "zelkin-tray-watcher: the watcher name is taken\n");
    return 1;
  }
  // Printed only once the name is held, so a test can wait for it before starting the program.
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // A capture-less lambda converts to the plain function pointer g_unix_signal_add needs.
  // G_SOURCE_REMOVE drops the handler after one signal.
  auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  // D-Bus calls and the two signal handlers are all dispatched on this loop's default context
  // until a signal quits it.
  g_main_loop_run(loop);
  return 0;
}
