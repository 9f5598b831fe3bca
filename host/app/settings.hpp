#pragma once
// The program's fixed settings.
#include "app/config.hpp"

namespace zelkin::settings {
inline constexpr const char* kProductName = "Zelk In for laptop";
// The project's version (CMakeLists.txt), so the program and its release files always agree.
inline constexpr const char* kVersion = config::kProgramVersion;
inline constexpr const char* kAppId = "com.vantorel.zelkin.laptop";
inline constexpr const char* kWindowTitle = "Zelk In for laptop";
inline constexpr int kInnerWidth = 520;
inline constexpr int kInnerHeight = 760;
inline constexpr int kMinWidth = 420;
inline constexpr int kMinHeight = 560;
// Linux: the page's own origin is a custom scheme served from the compiled-in resource bundle,
// and commands go to ipc://localhost/<token>/<command>.
inline constexpr const char* kPageScheme = "zelkin-app";
inline constexpr const char* kPageOrigin = "zelkin-app://localhost";
inline constexpr const char* kPageEntry = "zelkin-app://localhost/index.html";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kResourcePrefix = "/com/vantorel/zelkin/laptop/page";
// connect-src's entries for the command channel on Linux (the scheme, and WebKit's plain-HTTP form).
inline constexpr const char* kLinuxCommandSources = "ipc: http://ipc.localhost";

// Windows: WebView2 serves the page from memory on an https origin of its own (".localhost" never
// leaves the machine), and commands go to POST https://ipc.localhost/<token>/<command>.
inline constexpr const char* kWindowsPageHost = "zelkin-app.localhost";
inline constexpr const char* kWindowsPageOrigin = "https://zelkin-app.localhost";
inline constexpr const char* kWindowsPageEntry = "https://zelkin-app.localhost/index.html";
inline constexpr const char* kWindowsIpcHost = "ipc.localhost";
inline constexpr const char* kWindowsIpcOrigin = "https://ipc.localhost";
// connect-src's entry for the command channel on Windows.
inline constexpr const char* kWindowsCommandSources = "https://ipc.localhost";
}  // namespace zelkin::settings
