// Diagnostics the user's own tools may ask the running program for: "why isn't my browser seen?"
// (zelkin-probe addresses). The page answers; the platform layer carries the question and the
// answer between the asking process and the page, and nothing else sees either.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "app/settings.hpp"

namespace zelkin::shell::diagnostics {

// Exported under the application's own object path, on the user's session bus.
inline const std::string kInterface = std::string(settings::kAppId) + ".Diagnostics";
inline constexpr const char* kBrowserAddresses = "BrowserAddresses";

// The object path a GApplication takes for an application id: dots become slashes, dashes
// underscores.
inline std::string object_path(const std::string& app_id = settings::kAppId) {
  std::string path = "/" + app_id;
  for (char& c : path) c = c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// The page's answer as JSON text, or why there is none (`error` not empty).
struct PageAnswer {
  std::string json;
  std::string error;
};
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// How long the page is given to answer.
inline constexpr int kPageAnswerMs = 5000;
// What the page is asked: the body of an async function run in it.
inline constexpr const char* kBrowserAddressesQuery =
    "return typeof zelkinBrowserAddresses === 'function' ? zelkinBrowserAddresses() : null;";

// Asks the page; calls `done` once, on the main thread.
using AskPage = std::function<void(std::function<void(PageAnswer)> done)>;

}  // namespace zelkin::shell::diagnostics
