#pragma once
// Pieces of the Linux tray icon that need no bus, shared with its tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelkin::shell::tray_detail {

// Bus names and paths of the StatusNotifierItem protocol and of our exported objects.
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

inline constexpr const char* kTooltip = "Zelk In for laptop";
inline constexpr const char* kOpenLabel = "Open Zelk In";
inline constexpr const char* kQuitLabel = "Quit";

// Converts 8-bit RGB or RGBA rows (as GdkPixbuf holds them) to the ARGB32 pixels, in network
// byte order, that the StatusNotifierItem IconPixmap property carries. Three channels mean opaque.
std::vector<std::uint8_t> argb32_network_order(const std::uint8_t* pixels, int width, int height, int rowstride,
                                               int channels);

// What the menu's items do, by their ids; any other id does nothing.
enum class MenuAction { none, show_main_window, quit };
MenuAction menu_action_for(std::string_view item_id);

}  // namespace zelkin::shell::tray_detail
