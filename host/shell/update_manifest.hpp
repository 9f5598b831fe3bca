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
struct NoUpdateOffered {
  // The offered version when it is older than the running one (a downgrade, never installed);
  // empty when the offer is this very version or there is none.
  std::string older;
};
struct ManifestError {
  std::string text;
};
using ManifestResult = std::variant<UpdateOffer, NoUpdateOffered, ManifestError>;

// The platform key this build looks for in "platforms".
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// Reads a manifest body against the running version.
ManifestResult read_manifest(std::string_view body, std::string_view running_version,
                             std::string_view platform = kUpdatePlatform);

// The name of the file an address downloads: the last part of its path, without query or fragment
// ("" when the path ends in "/" or there is none).
std::string download_file_name(std::string_view url);

// A release's signature carries "zelkin-laptop <version> <file>" as its trusted comment, which the
// signature vouches for while the manifest's own fields are unsigned. An offer is taken only when
// that comment names exactly its version and the file its address downloads: an archive signed
// for an older release cannot be offered under a newer version. Nothing when it does; else why.
std::optional<std::string> signed_offer_problem(std::string_view trusted_comment, const UpdateOffer& offer);

// The unpacked release's own version file ("0.1.2" and a line end) must name the offered version.
std::optional<std::string> version_file_problem(std::string_view text, std::string_view version);

}  // namespace zelkin::shell
