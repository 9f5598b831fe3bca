/*
 * Parses and checks release data without any network access: semantic versions and their
 * precedence, RFC 3339 times, and the JSON update manifest. read_manifest turns the manifest into
 * an offer, a no-update result or an error text, using parse_semver and compare for the version
 * rule and rfc3339_problem for the optional date. signed_offer_problem then ties a verified
 * trusted comment to the offer's version and to the name of the file it downloads.
 * version_file_problem ties the unpacked version file to the offered version.
 */
#include "shell/update_manifest.hpp"

#include <nlohmann/json.hpp>

namespace zelkin::shell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A numeric part without leading zeros; nothing when it overflows.
std::optional<unsigned long long> number(std::string_view s) {
  // At most 19 digits are taken: the largest such value, 9999999999999999999, stays below the
  // 64-bit unsigned limit of about 1.8e19, so the loop cannot overflow. Twenty digits are refused,
  // as are leading zeros such as "01".
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  unsigned long long value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned long long>(c - '0');
  return value;
}

std::vector<std::string_view> split(std::string_view s, char by) {
  // The result always has at least one part, and empty parts are kept: "" gives one empty part,
  // and "a..b" gives "a", "" and "b", which callers reject.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(by, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool valid_identifiers(std::string_view s, bool no_leading_zero) {
  for (std::string_view part : split(s, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_char(c)) return false;
    // Leading zeros are refused only for numeric pre-release identifiers such as "01"; build
    // metadata passes false, so "+001" is accepted.
    if (no_leading_zero && numeric(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = numeric(a), b_num = numeric(b);
  if (a_num && b_num) {
    // Numeric identifiers carry no leading zeros, so a longer one is always larger and equal
    // lengths compare as text: "11" beats "2" by length alone.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers rank lower
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int two_digits(std::string_view s, std::size_t at) {
  // Returns -1 for a missing or non-digit character, and every caller's range check rejects that
  // value.
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata after "+" is validated and then dropped, so it never takes part in precedence.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer version;
  // Only the first "-" starts the pre-release, so later hyphens belong to it: "1.0.0-rc-1" has the
  // single identifier "rc-1". A leading "-" leaves an empty core, which then fails.
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (std::string_view part : split(pre, '.')) version.pre_release.emplace_back(part);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: "alpha" ranks below
  // "alpha.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::optional<std::string> rfc3339_problem(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return "too short for a date and time (YYYY-MM-DDTHH:MM:SSZ)";
  // Because the text has at least 20 characters, every fixed index up to 19 exists; "…SSZ" is
  // exactly 20 characters.
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(s[i])) return "the year is not four digits";
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (s[4] != '-' || s[7] != '-') return "the date is not written YYYY-MM-DD";
  int month = two_digits(s, 5), day = two_digits(s, 8);
  if (month < 1 || month > 12) return "the month is out of range";
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2024 and 2000 are leap years, while 1900 and 2025 are not, so
  // "2025-02-29" is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return "the day is out of range";
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return "no time after the date";
  if (s[13] != ':' || s[16] != ':') return "the time is not written HH:MM:SS";
  int hour = two_digits(s, 11), minute = two_digits(s, 14), second = two_digits(s, 17);
  if (hour < 0 || hour > 23) return "the hour is out of range";
  if (minute < 0 || minute > 59) return "the minute is out of range";
  // 60 admits a leap second.
  if (second < 0 || second > 60) return "the second is out of range";
  std::size_t at = 19;
  // The loop leaves at on the first non-digit after the dot, which is where the offset must start.
  if (s[at] == '.') {
    std::size_t digits = 0;
    while (++at < s.size() && is_digit(s[at])) ++digits;
    if (digits == 0) return "the fraction of a second has no digits";
  }
  std::string_view offset = s.substr(at);
  if (offset == "Z" || offset == "z") return std::nullopt;
  // Any offset other than Z must be exactly six characters: a sign, HH, ":" and MM. "+0100" has
  // five characters and is refused.
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') {
    return "no time zone offset (Z or +HH:MM)";
  }
  int offset_hour = two_digits(offset, 1), offset_minute = two_digits(offset, 4);
  if (offset_hour < 0 || offset_hour > 23 || offset_minute < 0 || offset_minute > 59) {
    return "the time zone offset is out of range";
  }
  return std::nullopt;
}

ManifestResult read_manifest(std::string_view body, std::string_view running_version, std::string_view platform) {
  using Json = nlohmann::json;
  // Depth is bounded by what a manifest needs; anything deeper is not one.
  int depth = 0, deepest = 0;
  // The third argument turns off exceptions, so malformed text yields a discarded value. The
  // callback counts open objects and arrays, and once nesting passes 16 it returns false, dropping
  // that value. The deepest check afterwards turns such a drop into an error.
  Json manifest = Json::parse(
      body,
      [&](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
          deepest = std::max(deepest, ++depth);
        } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
          --depth;
        }
        return deepest <= 16;
      },
      false);
  if (manifest.is_discarded() || deepest > 16) return ManifestError{"the update manifest is not valid JSON"};
  if (!manifest.is_object()) return ManifestError{"the update manifest is not a JSON object"};

  auto version_field = manifest.find("version");
  if (version_field == manifest.end() || !version_field->is_string()) {
    return ManifestError{"the update manifest has no `version` text"};
  }
  std::string version = version_field->get<std::string>();
  // A leading "v" is common in release names and tolerated.
  std::string_view bare = version;
  if (!bare.empty() && bare[0] == 'v') bare.remove_prefix(1);
  auto offered = parse_semver(bare);
  // The error quotes the version as written, with any leading "v" included.
  if (!offered) return ManifestError{"invalid value for `version`: \"" + version + "\" is not a semantic version"};

  // pub_date is optional: an absent or null value passes, and anything else must be a valid date
  // text.
  if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string()) return ManifestError{"invalid value for `pub_date`: not a text"};
    if (auto problem = rfc3339_problem(date->get_ref<const std::string&>())) {
      return ManifestError{"invalid value for `pub_date`: " + *problem};
    }
  }

  // The offered version is checked before the running one, so a bad offer is reported even when
  // the running version is unreadable.
  auto running = parse_semver(running_version);
  if (!running) return ManifestError{"the running version \"" + std::string(running_version) + "\" is not a semantic version"};
  // The same version or an older one means no update, and only a strictly older offer is named.
  // For example, offered 0.1.1-rc.1 against running 0.1.1 compares as -1 and is reported as a
  // downgrade.
  if (const int order = compare(*offered, *running); order <= 0)
    return NoUpdateOffered{order < 0 ? std::string(bare) : std::string()};

  const Json* entry = &manifest;
  // When a platforms object is present, it must hold an entry for this platform; without one, url
  // and signature are read from the top level.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return ManifestError{"the update manifest's `platforms` is not an object"};
    auto found = platforms->find(std::string(platform));
    if (found == platforms->end()) {
      return ManifestError{"the platform `" + std::string(platform) +
                           "` was not found in the update manifest's `platforms` object"};
    }
    if (!found->is_object()) return ManifestError{"the `platforms` entry `" + std::string(platform) + "` is not an object"};
    entry = &*found;
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string()) return ManifestError{"the update manifest has no `url` for this platform"};
  if (signature == entry->end() || !signature->is_string()) {
    return ManifestError{"the update manifest has no `signature` for this platform"};
  }
  return UpdateOffer{std::string(bare), url->get<std::string>(), signature->get<std::string>()};
}

std::string download_file_name(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return "";
  std::string_view path = rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path.substr(path.rfind('/') + 1));
}

std::optional<std::string> signed_offer_problem(std::string_view trusted_comment, const UpdateOffer& offer) {
  const std::string file = download_file_name(offer.url);
  if (file.empty()) return "the update's download address names no file";
  const std::string expected = "zelkin-laptop " + offer.version + " " + file;
  // The comparison is exact, so a trailing space or another file name fails. The quoted comment is
  // cut to 200 characters to bound the message.
  if (trusted_comment != expected) {
    return "the update's signature is for \"" + std::string(trusted_comment.substr(0, 200)) + "\", not for \"" +
           expected + "\"";
  }
  return std::nullopt;
}

std::optional<std::string> version_file_problem(std::string_view text, std::string_view version) {
  // Only one "\n" and then one "\r" are removed, so "0.1.2\r\n" agrees while "0.1.2\n\n" and "
  // 0.1.2" do not.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text != version) {
    return "the update archive holds version \"" + std::string(text.substr(0, 64)) + "\", not the offered " +
           std::string(version);
  }
  return std::nullopt;
}

}  // namespace zelkin::shell
