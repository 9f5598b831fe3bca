#pragma once
// A small strict reader of absolute addresses with an authority (scheme://host[:port][/path][?query]),
// for the few the program checks: its own origins, the command channel's calls and the
// compiled-in service addresses. Anything unusual is refused rather than guessed at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkin::app {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;                  // as written, still percent-encoded: empty or starting with "/"
  std::optional<std::string> query;  // after "?", without the fragment
};

// Whether "user@" before the host is refused (the default) or passed over: a Sentry DSN carries
// its key there, no address of the page or the command channel does.
enum class Userinfo { Refused, Skipped };

// Refuses: bytes outside the characters an address may hold (spaces, controls, non-ASCII, quotes,
// backslashes, …), a "%" without two hex digits, a scheme that is not a letter followed by letters,
// digits, "+", "-" or ".", no "//" after it, an empty host or label, a host with other characters
// than letters, digits, "-" and "_", a port that is empty, not a number or outside 1 to 65535,
// userinfo unless skipped, and brackets or a second "#" outside an IPv6 host.
std::optional<Url> parse_url(std::string_view text, Userinfo userinfo = Userinfo::Refused);

// "scheme://host" with ":port" when one was given, as a browser writes an Origin header.
std::string origin_of(const Url& url);

// Decodes %XX escapes; nothing for a "%" without two hex digits after it, or one that gives a NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zelkin::app
