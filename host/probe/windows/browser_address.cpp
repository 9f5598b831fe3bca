// Which programs are browsers and where their address bar is. The rules name the address field
// by its class or automation id, which do not change with the browser's language.
#include "windows_platform.hpp"

#include "../app_name.hpp"

#include <set>

namespace zelkin::probe::windows {

namespace {

enum class Browser { none, chromium, firefox };

Browser browser_kind(const std::string& executable) {
  static const std::set<std::string> chromium_family = {"chrome", "chromium", "msedge", "brave", "vivaldi",
                                                        "opera", "browser" /* Yandex */, "thorium"};
  static const std::set<std::string> firefox_family = {"firefox", "librewolf", "waterfox", "floorp"};
  const std::string name = app_name(executable);
  if (chromium_family.count(name)) return Browser::chromium;
  if (firefox_family.count(name)) return Browser::firefox;
  return Browser::none;
}

}  // namespace

bool reads_addresses_of(const std::string& executable) { return browser_kind(executable) != Browser::none; }

std::optional<std::string> read_browser_address(AccessibleTree& tree, const WindowDescription& window) {
  switch (browser_kind(window.executable)) {
    case Browser::chromium:
      // The omnibox of every Chromium browser (Chrome, Edge, Brave, ...).
      return tree.edit_field_value(window.id, {{L"OmniboxViewViews", L""}});
    case Browser::firefox:
      return tree.edit_field_value(window.id, {{L"", L"urlbar-input"}});
    case Browser::none:
      break;
  }
  return std::string();
}

}  // namespace zelkin::probe::windows
