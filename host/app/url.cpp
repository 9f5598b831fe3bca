#include "app/url.hpp"

#include <algorithm>

namespace zelkin::app {

namespace {

constexpr std::size_t kMaxHost = 253;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only called after is_hex, so any other character here is an uppercase hex digit.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The characters of RFC 3986: unreserved, reserved and "%".
bool is_address_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                            // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':              // gen-delims
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':  // sub-delims
    case ',': case ';': case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool escapes_well_formed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // text.size() - i < 3 catches a '%' within the last two characters: in "a%4" the '%' at index
    // 1 leaves 2 characters, so the text is refused.
    if (text.size() - i < 3 || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Labels of letters, digits, "-" and "_", none empty.
bool valid_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHost) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_alpha(c) || is_digit(c) || c == '-' || c == '_') {
      ++label;
    } else {
      return false;
    }
  }
  // The text must end with a non-empty label, so a trailing dot is refused just as "a..b" is at
  // its second dot.
  return label > 0;
}

// "[…]" with hex digits, ":" and "." inside (an IPv4 tail); at least two colons.
bool valid_ipv6(std::string_view host) {
  // The shortest accepted form is "[::]": four characters with two colons inside.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inside = host.substr(1, host.size() - 2);
  if (std::count(inside.begin(), inside.end(), ':') < 2) return false;
  return std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // At most five digits keeps value below 100000, so it cannot overflow before the range check. 0
  // and 65536 are refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text, Userinfo userinfo) {
  // Spaces, control bytes and non-ASCII bytes fail the character check, so such text is refused
  // before any splitting.
  if (!std::all_of(text.begin(), text.end(), is_address_char) || !escapes_well_formed(text)) return std::nullopt;

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;
  Url url;
  url.scheme = lowered(text.substr(0, colon));

  std::string_view rest = text.substr(colon + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text when none appears.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  // The last '@' splits off the userinfo, so in a@b@host the host is host. Brackets inside the
  // userinfo are refused.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (userinfo == Userinfo::Refused) return std::nullopt;
    if (authority.substr(0, at).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view after_host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
    if (!valid_ipv6(host)) return std::nullopt;
  } else {
    const std::size_t port_colon = std::min(authority.find(':'), authority.size());
    host = authority.substr(0, port_colon);
    after_host = authority.substr(port_colon);
    if (!valid_name(host)) return std::nullopt;
  }
  if (!after_host.empty()) {
    // Anything after the host other than ":port" is refused, including "host:" with an empty port
    // and text after an IPv6 bracket.
    if (after_host.front() != ':') return std::nullopt;
    url.port = parse_port(after_host.substr(1));
    if (!url.port) return std::nullopt;
  }
  url.host = lowered(host);

  // Path, query and fragment: no brackets, at most one "#".
  if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  const std::size_t hash = rest.find('#');
  // A second '#' is refused; the fragment itself is never stored.
  if (hash != std::string_view::npos && rest.find('#', hash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view before_fragment = rest.substr(0, std::min(hash, rest.size()));
  const std::size_t question = before_fragment.find('?');
  url.path = std::string(before_fragment.substr(0, std::min(question, before_fragment.size())));
  // The query is set only when a '?' appears before the fragment, even if nothing follows it. In
  // /main.js?v=2 the path is /main.js and the query is v=2.
  if (question != std::string_view::npos) url.query = std::string(before_fragment.substr(question + 1));
  return url;
}

std::string origin_of(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  // The port is written only when the address gave one, so a default port is never added.
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (text.size() - i < 3 || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
    const char decoded = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    // An escaped NUL such as %00 is refused, so the decoded text never holds a zero byte.
    if (decoded == '\0') return std::nullopt;
    out += decoded;
    i += 2;
  }
  return out;
}

}  // namespace zelkin::app
