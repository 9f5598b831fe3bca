#pragma once
// The content type the page's files are served with, by their name's ending: style sheets, fonts
// and scripts are refused without the right one (the responses say nosniff).
#include <string_view>

namespace zelkin::shell {

inline const char* page_content_type(std::string_view path) {
  struct Ending {
    std::string_view ending;
    const char* type;
  };
  static constexpr Ending kTable[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".wasm", "application/wasm"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".gz", "application/gzip"}, {".ico", "image/x-icon"},
  };
  for (const auto& e : kTable) {
    if (path.size() >= e.ending.size() && path.substr(path.size() - e.ending.size()) == e.ending) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace zelkin::shell
