// The tray icon on Linux: a StatusNotifierItem on the session bus with its menu exported over
// com.canonical.dbusmenu, so any desktop tray host (KDE, the GNOME AppIndicator extension, xfce,
// waybar, snixembed…) can show it without an icon theme.

#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/linux/tray_detail.hpp"

extern "C" GResource* zelkin_icons_get_resource(void);

namespace zelkin::shell {
namespace tray_detail {

// Walks each row from its own start (pixels + y * rowstride), so padding bytes past width *
// channels are never read. It emits four bytes per pixel: alpha first, then red, green and blue.
// For example, the RGBA pixel 1,2,3,4 becomes 4,1,2,3, and the RGB pixel 1,2,3 becomes 255,1,2,3.
std::vector<std::uint8_t> argb32_network_order(const std::uint8_t* pixels, int width, int height, int rowstride,
                                               int channels) {
  std::vector<std::uint8_t> out;
  // Zero or negative sizes, and any channel count other than 3 or 4, give an empty vector without
  // reading a single pixel byte.
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return out;
  // The width is cast to size_t before multiplying, so the product is computed in size_t. A 64×64
  // icon reserves 64 * 64 * 4 = 16384 bytes.
  out.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // The row offset is computed in ptrdiff_t, so y * rowstride is not limited to int range on
    // large pictures.
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      out.push_back(channels == 4 ? p[3] : 0xff);
      out.push_back(p[0]);
      out.push_back(p[1]);
      out.push_back(p[2]);
    }
  }
  return out;
}

// Matching is exact and case-sensitive, so "Quit" or an empty id gives none, which run_action
// ignores.
MenuAction menu_action_for(std::string_view item_id) {
  if (item_id == "open") return MenuAction::show_main_window;
  if (item_id == "quit") return MenuAction::quit;
  return MenuAction::none;
}

}  // namespace tray_detail

namespace {

using namespace tray_detail;

// Introspection data for the item object. start_tray parses it and registers interfaces[0], the
// only interface declared here. Every property is read-only and is answered by on_item_property.
// This file emits none of the declared signals.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon size: its width and height in pixels, and width * height * 4 bytes of alpha-first
// pixels as argb32_network_order returns them.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// All state of the single live icon, reached through g_tray from start_tray until stop_tray
// deletes it. Zero and null fields mean a piece is not set up yet, which lets stop_tray tear down
// a partly built icon by checking each field.
struct Tray {
  TrayActions actions;
  std::vector<Pixmap> icon;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_registration = 0;
  guint watcher_watch = 0;
  // Set only after RequestName made this connection the primary owner. stop_tray sends ReleaseName
  // only when it is set.
  bool name_owned = false;
  // Keeps the no-host message to one per icon, even when the watcher vanishes several times.
  bool said_no_host = false;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkWidget* popup = nullptr;  // drawn only for hosts that ask us to show the menu ourselves
  // Passed to the asynchronous registration and menu-check calls. stop_tray cancels it, so their
  // late replies arrive as G_IO_ERROR_CANCELLED and are dropped.
  GCancellable* cancellable = nullptr;
};

// The one icon, or null. The callbacks check it first, because replies, timers and idle handlers
// can run after stop_tray.
Tray* g_tray = nullptr;
// Counts starts in this process, so each new icon asks for a fresh bus name. For example, the
// second start in process 4321 asks for the name ending in -4321-2.
int g_tray_serial = 0;

// Every size of the compiled-in icon, so the host can pick the one that fits its panel.
std::optional<std::string> load_icon(std::vector<Pixmap>& out) {
  zelkin_icons_get_resource();  // keeps the icon bundle (registered at load) in the link
  // Stops at the first size that fails to load or has the wrong format, and returns why. Sizes
  // already appended to out stay there.
  for (int size : kProgramIconSizes) {
    std::string path = std::string(kProgramIconResourcePrefix) + "icon-" + std::to_string(size) + ".png";
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), &error);
    if (!pixbuf) {
      std::string text = "the program icon " + path + " could not be read: " + (error ? error->message : "unknown error");
      g_clear_error(&error);
      return text;
    }
    // argb32_network_order reads one byte per channel, so only 8-bit samples with 3 or 4 channels
    // are accepted.
    const int bits = gdk_pixbuf_get_bits_per_sample(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (bits != 8 || (channels != 3 && channels != 4)) {
      g_object_unref(pixbuf);
      return "the program icon " + path + " has an unexpected pixel format";
    }
    Pixmap p;
    p.width = gdk_pixbuf_get_width(pixbuf);
    p.height = gdk_pixbuf_get_height(pixbuf);
    p.argb = argb32_network_order(gdk_pixbuf_read_pixels(pixbuf), p.width, p.height, gdk_pixbuf_get_rowstride(pixbuf),
                                  channels);
    g_object_unref(pixbuf);
    out.push_back(std::move(p));
  }
  return std::nullopt;
}

// Builds the IconPixmap value: one (width, height, bytes) entry per loaded size, in load order.
// g_variant_builder_end returns a floating variant, which the property getter hands back to GDBus.
GVariant* pixmap_array(const std::vector<Pixmap>& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& p : icon) {
    // The element size is 1 because each element is a single byte.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

// A typed empty a(iiay), used for the overlay pixmap, the attention pixmap and the tooltip's
// picture, none of which this item has.
GVariant* empty_pixmap_array() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Declared ahead because the popup handlers and the menu handlers above its definition call it.
void run_action(MenuAction action);

// --- the popup menu, for hosts that call ContextMenu instead of reading the exported menu ---

void on_popup_item(GtkMenuItem*, gpointer data) { run_action(static_cast<MenuAction>(GPOINTER_TO_INT(data))); }

// The point the host passed to ContextMenu, where the popup should open.
struct PopupAt {
  int x, y;
};

// Position callback for gtk_menu_popup. It places the menu at the stored point, and push_in lets
// GTK push the menu fully on screen.
void position_popup(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer data) {
  auto* at = static_cast<PopupAt*>(data);
  *x = at->x;
  *y = at->y;
  *push_in = TRUE;
}

// Builds the GTK menu on first use, with the same two actions as the exported menu, and reuses it
// for every later popup at the host's point.
void show_popup(int x, int y) {
  if (!g_tray || !gdk_display_get_default()) return;  // no display: nothing to draw on
  if (!g_tray->popup) {
    GtkWidget* menu = gtk_menu_new();
    // Each item carries its MenuAction as the callback data, cast to an int here and cast back in
    // on_popup_item.
    const std::pair<const char*, MenuAction> items[] = {{kOpenLabel, MenuAction::show_main_window},
                                                        {kQuitLabel, MenuAction::quit}};
    for (const auto& [label, action] : items) {
      GtkWidget* item = gtk_menu_item_new_with_label(label);
      g_signal_connect(item, "activate", G_CALLBACK(on_popup_item), GINT_TO_POINTER(static_cast<int>(action)));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // ref_sink takes ownership of the floating menu, so it stays alive between popups. stop_tray
    // destroys it and drops this reference.
    g_tray->popup = GTK_WIDGET(g_object_ref_sink(menu));
  }
  // Static so the pointer given to gtk_menu_popup stays valid after this function returns. Each
  // call overwrites it with the newest point.
  static PopupAt at;
  at = {x, y};
  // The positioned form is the one that works without a triggering GDK event, which a D-Bus call
  // does not carry.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(g_tray->popup), nullptr, nullptr, position_popup, &at, 3, gtk_get_current_event_time());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// --- the StatusNotifierItem object ---

void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer) {
  // Answers the caller before acting, so the host never waits on the window or the popup.
  // SecondaryActivate, Scroll and any other method get the same empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (!g_tray) return;
  const std::string_view name = method;
  if (name == "Activate") {
    run_action(MenuAction::show_main_window);
  } else if (name == "ContextMenu") {
    gint x = 0, y = 0;
    // ContextMenu's arguments are the two ints x and y, in the order the interface XML declares
    // them.
    g_variant_get(params, "(ii)", &x, &y);
    show_popup(x, y);
  }
  // SecondaryActivate (middle button) and Scroll have no effect.
}

// Answers each property from constants or the loaded icon. IconPixmap is rebuilt on every read,
// and it is empty if the icon is gone. Names not handled here get UnknownProperty.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer) {
  const std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("com.vantorel.zelkin.laptop");
  if (p == "Title") return g_variant_new_string(kTooltip);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // FALSE means a primary click is sent as Activate, which shows the window, rather than opening
  // the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "IconPixmap") return g_tray ? pixmap_array(g_tray->icon) : empty_pixmap_array();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmap_array();
  // Empty names point the host at the pixmap properties instead of an icon theme.
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmap_array(), kTooltip, "");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", property);
  return nullptr;
}

// Holds the method and property handlers only. No property is writable, so the setter is null.
const GDBusInterfaceVTable kItemVTable = {on_item_method, on_item_property, nullptr, {}};

// --- registration with the desktop's tray host ---

void on_registered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A successful reply carries nothing this code needs.
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  // Cancellation means stop_tray ran, so only other failures are reported.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    std::fprintf(stderr, "Zelk In for laptop: the tray host refused the icon: %s\n", error->message);
  g_clear_error(&error);
}

void register_with_watcher(GDBusConnection* bus) {
  // Passes this icon's own well-known name, under which the host then finds the item. A timeout of
  // -1 means the connection's default.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         g_tray->cancellable, on_registered, nullptr);
}

// Declared ahead because on_menu_checked schedules it before its definition.
gboolean check_menu_again(gpointer);

// The menu server puts its object on the bus once its own, asynchronous, bus lookup is done. A host
// asks for the menu as soon as the icon registers, so register only when the menu answers.
void on_menu_checked(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  // After cancellation or stop_tray, nothing more is done, but a reply, if there is one, is still
  // released.
  if (cancelled || !g_tray) {
    if (reply) g_variant_unref(reply);
    return;
  }
  if (reply) {
    g_variant_unref(reply);
    register_with_watcher(G_DBUS_CONNECTION(source));
  } else {
    // No answer yet, because the menu object is not exported or the call failed. It tries again in
    // 50 ms, and keeps trying until the menu answers or the icon stops.
    g_timeout_add(50, check_menu_again, nullptr);
  }
}

void check_menu_then_register(GDBusConnection* bus) {
  // Asks its own connection, by unique name, for the menu's Version property. Any reply at all
  // shows the menu object is exported. The 2-second timeout bounds each try.
  g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), kMenuPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 2000, g_tray->cancellable, on_menu_checked, nullptr);
}

gboolean check_menu_again(gpointer) {
  if (g_tray) check_menu_then_register(g_tray->bus);
  // A one-shot timer: on_menu_checked adds a new timer for each retry.
  return G_SOURCE_REMOVE;
}

// Runs each time the watcher name gets an owner, including after a host restart, so every new host
// gets its own registration.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  if (!g_tray) return;
  check_menu_then_register(bus);
}

// Only the first vanish per icon prints. Registration waits for on_watcher_appeared.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  // A desktop without a tray host: keep running, and register when one starts.
  if (!g_tray || g_tray->said_no_host) return;
  g_tray->said_no_host = true;
  std::fprintf(stderr,
               "Zelk In for laptop: no tray host (%s) on the session bus; the icon by the clock appears when one "
               "starts.\n",
               kWatcherName);
}

// --- the menu ---

void on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
  // data is the id literal that add_menu_item connected, which menu_action_for maps to an action.
  run_action(menu_action_for(static_cast<const char*>(data)));
}

// Adds an enabled, visible item whose activation runs the action named by id. The id must outlive
// the item, and both callers pass string literals. The numeric id is what hosts send back in
// Event.
DbusmenuMenuitem* add_menu_item(DbusmenuMenuitem* root, int numeric_id, const char* id, const char* label) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(numeric_id);
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated),
                   const_cast<char*>(id));
  dbusmenu_menuitem_child_append(root, item);
  g_object_unref(item);  // the root holds it
  return item;
}

gboolean quit_later(gpointer) {
  // Out of the menu's signal emission, so the menu server is not torn down under itself.
  std::function<void()> quit = g_tray ? std::move(g_tray->actions.quit) : nullptr;
  stop_tray();
  // Called from GLib: the program's handler must not throw through it.
  try {
    if (quit) quit();
  } catch (...) {
    std::fprintf(stderr, "%s: quitting failed\n", kTooltip);
  }
  return G_SOURCE_REMOVE;
}

// Show runs at once. Quit is deferred to an idle callback so it happens after the current signal
// emission returns.
void run_action(MenuAction action) {
  if (!g_tray) return;
  switch (action) {
    case MenuAction::show_main_window:
      // Called from GLib and GTK signals: a failing window request is ignored.
      try {
        if (g_tray->actions.show_main_window) g_tray->actions.show_main_window();
      } catch (...) {
      }
      break;
    case MenuAction::quit:
      g_idle_add(quit_later, nullptr);
      break;
    case MenuAction::none:
      break;
  }
}

std::optional<std::string> own_bus_name(Tray& tray) {
  GError* error = nullptr;
  // DO_NOT_QUEUE: our name is unique to this process, so any answer but "primary owner" is a fault.
  GVariant* reply = g_dbus_connection_call_sync(tray.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", tray.bus_name.c_str(), 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string text = std::string("the tray icon's bus name could not be taken: ") + error->message;
    g_clear_error(&error);
    return text;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code != 1) return "the tray icon's bus name " + tray.bus_name + " is taken";
  tray.name_owned = true;
  return std::nullopt;
}

}  // namespace

// Builds the icon in this order: icon pixels, session bus, parsed interface, item object, menu,
// bus name, then the watch on the host's name. Registration with the host happens later, from the
// watch callbacks. On failure it returns the reason, with everything built so far torn down.
std::optional<std::string> start_tray(TrayActions actions) {
  // Only one icon at a time. A second start fails and leaves the first untouched.
  if (g_tray) return std::string("the tray icon already exists");
  auto tray = std::make_unique<Tray>();
  tray->actions = std::move(actions);

  // Until the Tray is published in g_tray, the unique_ptr frees it on these early returns.
  if (auto error = load_icon(tray->icon)) return error;

  GError* error = nullptr;
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!tray->bus) {
    std::string text = std::string("no session bus for the tray icon: ") + error->message;
    g_clear_error(&error);
    return text;
  }
  tray->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!tray->node) {
    std::string text = std::string("the tray icon's interface is malformed: ") + error->message;
    g_clear_error(&error);
    g_object_unref(tray->bus);
    return text;
  }

  // From here on, failures go through stop_tray, which checks each field and frees only what
  // exists.
  g_tray = tray.release();
  auto fail = [](std::string text) {
    stop_tray();
    return std::optional<std::string>(std::move(text));
  };

  g_tray->item_registration = g_dbus_connection_register_object(g_tray->bus, kItemPath, g_tray->node->interfaces[0],
                                                                &kItemVTable, nullptr, nullptr, &error);
  if (!g_tray->item_registration) {
    std::string text = std::string("the tray icon could not be put on the bus: ") + error->message;
    g_clear_error(&error);
    return fail(text);
  }

  // The menu is exported before the name is taken, but the host hears of the item only once the
  // menu answers, in on_menu_checked.
  g_tray->menu_server = dbusmenu_server_new(kMenuPath);
  g_tray->menu_root = dbusmenu_menuitem_new_with_id(0);
  if (!g_tray->menu_server || !g_tray->menu_root) return fail("the tray menu could not be created");
  add_menu_item(g_tray->menu_root, 1, "open", kOpenLabel);
  add_menu_item(g_tray->menu_root, 2, "quit", kQuitLabel);
  dbusmenu_server_set_root(g_tray->menu_server, g_tray->menu_root);

  // The pid and the serial keep the name distinct across processes and across restarts within one
  // process.
  g_tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_tray_serial);
  if (auto text = own_bus_name(*g_tray)) return fail(*text);

  g_tray->cancellable = g_cancellable_new();
  // The watch reports the watcher's current state first, then every change, through
  // on_watcher_appeared and on_watcher_vanished on the main loop.
  g_tray->watcher_watch = g_bus_watch_name_on_connection(g_tray->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
  return std::nullopt;
}

// Clears g_tray before anything else, so queued callbacks see no icon and a second call returns at
// once. It then cancels pending calls, stops watching, releases the name, removes the objects and
// frees the rest.
void stop_tray() {
  Tray* tray = g_tray;
  if (!tray) return;
  g_tray = nullptr;
  if (tray->cancellable) {
    g_cancellable_cancel(tray->cancellable);
    g_object_unref(tray->cancellable);
  }
  if (tray->watcher_watch) g_bus_unwatch_name(tray->watcher_watch);
  if (tray->name_owned) {
    // Releasing the name is what makes the host drop the icon at once.
    GVariant* reply = g_dbus_connection_call_sync(tray->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", tray->bus_name.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  if (tray->item_registration) g_dbus_connection_unregister_object(tray->bus, tray->item_registration);
  if (tray->menu_server) g_object_unref(tray->menu_server);
  if (tray->menu_root) g_object_unref(tray->menu_root);
  if (tray->popup) {
    gtk_widget_destroy(tray->popup);
    g_object_unref(tray->popup);
  }
  if (tray->node) g_dbus_node_info_unref(tray->node);
  if (tray->bus) {
    // Flushes queued messages so ReleaseName and the unregistrations reach the bus before the last
    // reference to the connection is dropped.
    g_dbus_connection_flush_sync(tray->bus, nullptr, nullptr);
    g_object_unref(tray->bus);
  }
  delete tray;
}

}  // namespace zelkin::shell
