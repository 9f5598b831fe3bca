#pragma once
// The update manifest ("latest.json") and the version rule: pure parsing, no network.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelkin::shell {

// A semantic version (2.0.0): precedence ignores build metadata.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
};
std::optional<SemVer> parse_semver(std::string_view text);
// Negative, zero or positive as a is older than, as old as, or newer than b.
int compare(const SemVer& a, const SemVer& b);

// Why a text is not an RFC 3339 date and time, or nothing when it is one.
std::optional<std::string> rfc3339_problem(std::string_view text);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the detached minisign signature file
};
struct NoUpdateOffered {};
struct ManifestError {
  std::string text;
};
using ManifestResult = std::variant<UpdateOffer, NoUpdateOffered, ManifestError>;

// The platform key this build looks for in "platforms".
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// Reads a manifest body against the running version.
ManifestResult read_manifest(std::string_view body, std::string_view running_version,
                             std::string_view platform = kUpdatePlatform);

}  // namespace zelkin::shell
