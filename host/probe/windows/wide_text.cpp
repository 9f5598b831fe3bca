#include "wide_text.hpp"

#include <windows.h>

#include <climits>

namespace zelkin::win32 {

std::string to_utf8(std::wstring_view text) {
  // The system's converter is not relied on for unpaired surrogates: they are replaced here first.
  std::wstring clean(text);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const wchar_t unit = clean[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 && clean[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      clean[i] = 0xFFFD;
    }
  }
  if (clean.empty() || clean.size() > INT_MAX / 4) return {};
  const int length = static_cast<int>(clean.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, clean.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, clean.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), units);
  return out;
}

}  // namespace zelkin::win32
