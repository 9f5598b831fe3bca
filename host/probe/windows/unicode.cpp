// Unicode text services from the system's national-language support, in its invariant locale so
// that no user setting changes a program's name.
#include "../unicode.hpp"

#include "wide_text.hpp"

#include <windows.h>

#include <climits>

namespace zelkin::probe {

std::string valid_utf8(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0)
    return std::string(text);
  return win32::to_utf8(win32::to_wide(text));
}

namespace {

WORD character_type(wchar_t unit, DWORD kind) {
  WORD type = 0;
  GetStringTypeW(kind, &unit, 1, &type);
  return type;
}

bool is_cased(wchar_t unit) { return (character_type(unit, CT_CTYPE1) & (C1_UPPER | C1_LOWER)) != 0; }

// Marks, apostrophes and the like, which the final-sigma rule looks through.
bool is_case_ignorable(wchar_t unit) {
  return unit == L'\'' || unit == L'.' || unit == L':' || unit == 0x00AD || unit == 0x2019 ||
         (character_type(unit, CT_CTYPE3) & (C3_NONSPACING | C3_DIACRITIC)) != 0;
}

// Capital sigma at the end of a word lowers to final sigma: preceded by a cased letter and not
// followed by one, looking past case-ignorable characters.
bool is_final_sigma(const std::wstring& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && is_case_ignorable(text[before - 1])) --before;
  if (before == 0 || !is_cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after == text.size() || !is_cased(text[after]);
}

}  // namespace

std::string lower_case(std::string_view valid_text) {
  const std::wstring source = win32::to_wide(valid_text);
  if (source.empty()) return std::string(valid_text);
  // The system maps one unit to one unit; the two context and length changing rules of the full
  // mapping are applied here.
  std::wstring expanded;
  expanded.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == 0x0130) {
      expanded += L"i\u0307";
    } else if (source[i] == 0x03A3) {
      expanded += is_final_sigma(source, i) ? wchar_t{0x03C2} : wchar_t{0x03C3};
    } else {
      expanded += source[i];
    }
  }
  if (expanded.size() > INT_MAX) return std::string(valid_text);
  const int length = static_cast<int>(expanded.size());
  std::wstring lower(expanded.size(), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, expanded.data(), length, lower.data(),
                                    length, nullptr, nullptr, 0);
  if (written <= 0) return std::string(valid_text);
  lower.resize(static_cast<std::size_t>(written));
  return win32::to_utf8(lower);
}

}  // namespace zelkin::probe
