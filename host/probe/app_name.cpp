#include "app_name.hpp"

#include "unicode.hpp"

#include <algorithm>

namespace zelkin::probe {

std::string app_name(std::string_view executable_name) {
  std::string name = lower_case(valid_utf8(executable_name));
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

std::string without_last_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
  return std::string(file_name.substr(0, dot));
}

}  // namespace zelkin::probe
