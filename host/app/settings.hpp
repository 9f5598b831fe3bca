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
// The page's own origin: a custom scheme served from the compiled-in resource bundle.
inline constexpr const char* kPageScheme = "zelkin-app";
inline constexpr const char* kPageOrigin = "zelkin-app://localhost";
inline constexpr const char* kPageEntry = "zelkin-app://localhost/index.html";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kResourcePrefix = "/com/vantorel/zelkin/laptop/page";
}  // namespace zelkin::settings
