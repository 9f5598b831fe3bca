#include "app_name.hpp"

#include <glib.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace zelkin::probe {

std::string valid_utf8(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  std::unique_ptr<gchar, decltype(&g_free)> fixed(
      g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), g_free);
  return fixed ? std::string(fixed.get()) : std::string();
}

namespace {

// Full Unicode lower case by the root locale's rules: U+0130 becomes "i" + U+0307 and a final
// sigma becomes "ς", the same under every locale. (The C library's and GLib's lower-casing follow
// the process's locale: under a Turkish one "I" would become a dotless "ı".)
std::string full_lower_case(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           ucasemap_close);
  if (U_FAILURE(status) || !map || text.size() > INT32_MAX / 2) return text;
  const auto length = static_cast<int32_t>(text.size());
  std::string lower(text.size() + 8, '\0');
  int32_t written = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()), text.data(),
                                         length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && written > 0) {  // a few characters grow (U+0130: 2 bytes to 3)
    status = U_ZERO_ERROR;
    lower.assign(static_cast<std::size_t>(written), '\0');
    written = ucasemap_utf8ToLower(map.get(), lower.data(), written, text.data(), length, &status);
  }
  if (U_FAILURE(status) || written < 0) return text;
  lower.resize(static_cast<std::size_t>(written));
  return lower;
}

}  // namespace

std::string app_name(std::string_view executable_name) {
  std::string name = full_lower_case(valid_utf8(executable_name));
  constexpr std::string_view exe = ".exe";
  if (name.size() >= exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0)
    name.resize(name.size() - exe.size());
  return name;
}

std::vector<std::string> app_names(const std::vector<std::string>& executable_names) {
  std::vector<std::string> names;
  names.reserve(executable_names.size());
  for (const auto& executable : executable_names) names.push_back(app_name(executable));
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is UTF-8 code point order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string file_name_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace zelkin::probe
