#include "linux_platform.hpp"

#include "../app_name.hpp"

#include <atspi/atspi.h>

#include <mutex>
#include <set>

namespace zelkin::probe::linux_x11 {

namespace {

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

// libatspi keeps process-wide state and is not thread-safe; readings on several workers take
// turns. Its D-Bus traffic is bound to a private main context that only we iterate, so nothing of
// it runs on the GTK main thread.
std::mutex atspi_mutex;
GMainContext* atspi_context = nullptr;
bool atspi_ready = false;

bool ensure_atspi() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (atspi_init() > 1) return;  // 0: started, 1: already started elsewhere in the process
    atspi_context = g_main_context_new();
    atspi_set_main_context(atspi_context);
    // A hung browser must not hold the reading: every call gives up after a short wait.
    atspi_set_timeout(600, 600);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop) {
      // Nothing is kept between readings: ask the applications afresh each time.
      atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
      g_object_unref(desktop);
    }
    atspi_ready = true;
  });
  return atspi_ready;
}

template <typename T>
struct Unref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct FreeString {
  void operator()(gchar* text) const { g_free(text); }
};
using Text = std::unique_ptr<gchar, FreeString>;

std::string take(gchar* text) {
  Text owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

void drop_error(GError*& error) {
  if (error) g_clear_error(&error);
}

Ref<AtspiAccessible> application_of(pid_t pid) {
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.get(), &error);
  drop_error(error);
  for (gint i = 0; i < count; ++i) {
    Ref<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    drop_error(error);
    if (!application) continue;
    const guint application_pid = atspi_accessible_get_process_id(application.get(), &error);
    drop_error(error);
    if (static_cast<pid_t>(application_pid) == pid) return application;
  }
  return nullptr;
}

Ref<AtspiAccessible> frame_titled(AtspiAccessible* application, const std::string& title) {
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(application, &error);
  drop_error(error);
  Ref<AtspiAccessible> only;
  int frames = 0;
  for (gint i = 0; i < count; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(application, i, &error));
    drop_error(error);
    if (!child) continue;
    const AtspiRole role = atspi_accessible_get_role(child.get(), &error);
    drop_error(error);
    if (role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW) continue;
    const std::string name = take(atspi_accessible_get_name(child.get(), &error));
    drop_error(error);
    if (name == title) return child;
    ++frames;
    only = std::move(child);
  }
  // A browser with one window: its frame may be named a little differently from the X title.
  return frames == 1 ? std::move(only) : nullptr;
}

std::vector<Ref<AtspiAccessible>> descendants_with_role(AtspiAccessible* root, AtspiRole role, gint limit) {
  std::vector<Ref<AtspiAccessible>> found;
  Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
  if (!collection) return found;
  GArray* roles = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
  g_array_append_val(roles, role);
  Ref<AtspiMatchRule> rule(atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_ALL, roles, ATSPI_Collection_MATCH_ANY,
                                                nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
  g_array_unref(roles);
  GError* error = nullptr;
  GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                 limit, TRUE, &error);
  drop_error(error);
  if (!matches) return found;
  for (guint i = 0; i < matches->len; ++i)
    found.emplace_back(g_array_index(matches, AtspiAccessible*, i));  // takes the array's reference
  g_array_free(matches, TRUE);
  return found;
}

std::string text_of(AtspiAccessible* accessible) {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible));
  if (!text) return {};
  GError* error = nullptr;
  std::string value = take(atspi_text_get_text(text.get(), 0, -1, &error));
  drop_error(error);
  return value;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_address_bar(AtspiAccessible* entry, Browser browser) {
  GError* error = nullptr;
  const std::string name = take(atspi_accessible_get_name(entry, &error));
  drop_error(error);
  if (browser == Browser::chromium) return name == "Address and search bar";
  GHashTable* attributes = atspi_accessible_get_attributes(entry, &error);
  drop_error(error);
  bool urlbar = false;
  if (attributes) {
    const auto* id = static_cast<const gchar*>(g_hash_table_lookup(attributes, "id"));
    urlbar = id && std::string(id) == "urlbar-input";
    g_hash_table_unref(attributes);
  }
  return urlbar || lower_ascii(name).find("address") != std::string::npos;
}

std::string document_address(AtspiAccessible* frame) {
  for (auto& document : descendants_with_role(frame, ATSPI_ROLE_DOCUMENT_WEB, 1)) {
    Ref<AtspiDocument> iface(atspi_accessible_get_document_iface(document.get()));
    if (!iface) continue;
    for (const char* key : {"DocURL", "URI"}) {
      GError* error = nullptr;
      std::string address = take(atspi_document_get_document_attribute_value(iface.get(), const_cast<gchar*>(key), &error));
      drop_error(error);
      if (!address.empty()) return address;
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> BrowserAddressReader::read(const WindowDescription& window) {
  const Browser browser = browser_kind(window.executable);
  if (browser == Browser::none) return std::string();
  if (window.pid <= 0) return std::nullopt;
  std::lock_guard lock(atspi_mutex);
  if (!ensure_atspi()) return std::nullopt;
  // Handle what the bus sent since the last reading (applications coming and going).
  while (g_main_context_iteration(atspi_context, FALSE)) {
  }
  Ref<AtspiAccessible> application = application_of(static_cast<pid_t>(window.pid));
  if (!application) return std::nullopt;
  Ref<AtspiAccessible> frame = frame_titled(application.get(), window.title);
  if (!frame) return std::nullopt;
  // The toolbar comes before the page in the tree: the first few entries hold the address bar.
  for (auto& entry : descendants_with_role(frame.get(), ATSPI_ROLE_ENTRY, 8)) {
    if (is_address_bar(entry.get(), browser)) return text_of(entry.get());
  }
  return document_address(frame.get());
}

}  // namespace zelkin::probe::linux_x11
