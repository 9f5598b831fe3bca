#include "link_opener.hpp"

#include "../links.hpp"
#include "wide_text.hpp"

#include <windows.h>
#include <shellapi.h>

namespace zelkin::shell::windows {

std::optional<std::string> open_link(std::string_view url) {
  if (auto refusal = refuse_link(url)) return refusal;
  const std::wstring address = win32::to_wide(url);
  // ShellExecuteW answers a number above 32 on success.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return std::nullopt;
  return "the default browser could not be started (error " + std::to_string(result) + ")";
}

}  // namespace zelkin::shell::windows
