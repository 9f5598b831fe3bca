#include "links.hpp"

namespace zelkin::shell {

// The listed values plus U+2000 to U+200A make up the set. U+200B and U+180E fall outside it and
// pass.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one UTF-8 sequence; malformed bytes come back as U+FFFD and advance by one.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (b0 < 0x80) { i += 1; return b0; }
  // Each branch needs every continuation byte present and shaped 10xxxxxx. For example, C2 A0
  // gives (0x02 << 6) | 0x20 = 0xA0. Otherwise only the lead byte is consumed, so a caller's loop
  // always moves forward.
  if ((b0 & 0xE0) == 0xC0 && cont(i + 1)) {
    char32_t c = ((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    i += 2; return c;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    char32_t c = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    i += 3; return c;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t c = ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                 (byte(i + 3) & 0x3F);
    i += 4; return c;
  }
  i += 1;
  return 0xFFFD;
}

}  // namespace

std::optional<std::string> refuse_link(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < 8 || url.substr(0, scheme.size()) != scheme) return std::string(kOnlyHttps);
  for (size_t i = 0; i < url.size();) {
    // A stray byte decodes to U+FFFD, which is not white space, so malformed bytes alone never
    // cause a refusal.
    if (is_unicode_space(next_code_point(url, i))) return std::string(kOnlyHttps);
  }
  return std::nullopt;
}

}  // namespace zelkin::shell
