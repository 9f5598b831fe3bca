// The update manifest, versions, dates and archive paths, as tables.
#include <gtest/gtest.h>

#include "shell/archive_paths.hpp"
#include "shell/update.hpp"
#include "shell/update_manifest.hpp"

namespace zelkin::shell {
namespace {

// Each pair is also checked reversed, so compare must return the negated order in both directions.
// The cases cover numeric "11" over "2", a pre-release below its release, and build metadata being
// ignored.
TEST(SemVer, Precedence) {
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.1.1", "0.1.1", 0},          {"0.1.2", "0.1.1", 1},           {"0.2.0", "0.1.9", 1},
      {"1.0.0", "0.99.99", 1},        {"0.1.10", "0.1.9", 1},          {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare(*a, *b), c.order);
    EXPECT_EQ(compare(*b, *a), -c.order);
  }
  // Refused inputs: too few or too many core parts, a leading zero in the core or in a numeric
  // pre-release, an empty pre-release or build, an empty identifier, a non-digit core part, a
  // leading "-", and a 20-digit major beyond the 19-digit limit.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3+", "-1.2.3",
                          "1.2.3-a..b", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad));
  }
}

TEST(Rfc3339, DatesAndReasons) {
  // Accepted inputs: a leap day in 2024, a leap second written with lowercase t and z, a fraction
  // with a positive offset, and a negative half-hour offset.
  for (const char* good : {"2026-12-13T17:52:46Z", "2026-12-13T17:52:46.123+01:00", "2024-02-29T00:00:00-05:30",
                           "2026-12-31t23:59:60z"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(rfc3339_problem(good), std::nullopt);
  }
  // Each reason is the first check that fails: "…10:00:00" has 19 characters, so it fails the
  // length test before any offset check, and "+0100" leaves five characters after the seconds
  // instead of six.
  struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"yesterday", "too short for a date and time (YYYY-MM-DDTHH:MM:SSZ)"},
      {"2026-13-01T00:00:00Z", "the month is out of range"},
      {"2025-02-29T00:00:00Z", "the day is out of range"},
      {"2026-12-13T24:00:00Z", "the hour is out of range"},
      {"2026-12-13T10:00:00", "too short for a date and time (YYYY-MM-DDTHH:MM:SSZ)"},
      {"2026-12-13T10:00:00+0100", "no time zone offset (Z or +HH:MM)"},
      {"2026/12/13T10:00:00Z", "the date is not written YYYY-MM-DD"},
      {"2026-12-13T10:00:00.Z", "the fraction of a second has no digits"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_problem(c.text), std::optional<std::string>(c.reason));
  }
}

TEST(Manifest, Readings) {
  // A platforms object holding only this build's own key, shared by the cases meant to reach the
  // platform lookup.
  const char* platforms = R"("platforms":{"linux-x86_64":{"url":"https://u.example/z.tar.gz","signature":"c2ln"}})";
  struct {
    const char* name;
    std::string body;
    std::string expect;  // "offer <version> <url> <signature>", "none", "none, older <version>", or the error text
  } cases[] = {
      {"newer, per platform", std::string(R"({"version":"0.1.2","notes":"x","pub_date":"2026-12-01T10:00:00Z",)") +
                                  platforms + "}",
       "offer 0.1.2 https://u.example/z.tar.gz c2ln"},
      {"newer, top level", R"({"version":"v0.2.0","url":"https://u.example/a","signature":"s"})",
       "offer 0.2.0 https://u.example/a s"},
      {"same version", std::string(R"({"version":"0.1.1",)") + platforms + "}", "none"},
      {"older version", std::string(R"({"version":"v0.1.0",)") + platforms + "}", "none, older 0.1.0"},
      {"pre-release of the running version", std::string(R"({"version":"0.1.1-rc.1",)") + platforms + "}",
       "none, older 0.1.1-rc.1"},
      {"platform missing", R"({"version":"0.1.2","platforms":{"windows-x86_64":{"url":"https://a","signature":"s"}}})",
       "the platform `linux-x86_64` was not found in the update manifest's `platforms` object"},
      {"bad pub_date", std::string(R"({"version":"0.1.2","pub_date":"soon",)") + platforms + "}",
       "invalid value for `pub_date`: too short for a date and time (YYYY-MM-DDTHH:MM:SSZ)"},
      {"pub_date not text", std::string(R"({"version":"0.1.2","pub_date":5,)") + platforms + "}",
       "invalid value for `pub_date`: not a text"},
      {"bad version", std::string(R"({"version":"next",)") + platforms + "}",
       "invalid value for `version`: \"next\" is not a semantic version"},
      {"no version", std::string("{") + platforms + "}", "the update manifest has no `version` text"},
      {"not JSON", "<html>", "the update manifest is not valid JSON"},
      {"not an object", "[1]", "the update manifest is not a JSON object"},
      {"too deep", R"({"version":"0.1.2","x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "the update manifest is not valid JSON"},
      {"no signature", R"({"version":"0.1.2","url":"https://a"})", "the update manifest has no `signature` for this platform"},
      {"url not text", R"({"version":"0.1.2","url":1,"signature":"s"})", "the update manifest has no `url` for this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs against running version 0.1.1 and the default platform key, so "0.1.1" means
    // no update and "v0.1.0" is a downgrade reported without its "v".
    auto result = read_manifest(c.body, "0.1.1");
    std::string got;
    // Each result kind is flattened to one text so that a single expectation covers all three
    // alternatives.
    if (auto* offer = std::get_if<UpdateOffer>(&result)) got = "offer " + offer->version + " " + offer->url + " " + offer->signature;
    else if (auto* none = std::get_if<NoUpdateOffered>(&result)) got = none->older.empty() ? "none" : "none, older " + none->older;
    else got = std::get<ManifestError>(result).text;
    EXPECT_EQ(got, c.expect);
  }
}

TEST(Manifest, TheRunningVersionMustBeReadable) {
  // A build reporting "dev" gets an error rather than an update, even for a well-formed offer.
  auto result = read_manifest(R"({"version":"0.1.2","url":"https://a/z","signature":"s"})", "dev");
  ASSERT_TRUE(std::holds_alternative<ManifestError>(result));
  EXPECT_EQ(std::get<ManifestError>(result).text, "the running version \"dev\" is not a semantic version");
}

// The signature's trusted comment binds the offer: the manifest itself is not signed.
TEST(SignedOffer, TheCommentNamesTheVersionAndTheFile) {
  // The expected comment is "zelkin-laptop", then the offer's version, then the file name from its
  // address. In the old-archive case, the offer's 0.1.2 is used, not the 0.1.0 in the file name,
  // so it fails.
  const UpdateOffer offer{"0.1.2", "https://dl.example/zelkin/zelkin-laptop-0.1.2-linux-x86_64.tar.gz", "s"};
  const std::string right = "zelkin-laptop 0.1.2 zelkin-laptop-0.1.2-linux-x86_64.tar.gz";
  struct {
    const char* name;
    std::string comment;
    UpdateOffer offer;
    std::optional<std::string> problem;
  } cases[] = {
      {"as a release signs it", right, offer, std::nullopt},
      {"an old archive offered as newer", "zelkin-laptop 0.1.0 zelkin-laptop-0.1.0-linux-x86_64.tar.gz",
       {"0.1.2", "https://dl.example/zelkin/zelkin-laptop-0.1.0-linux-x86_64.tar.gz", "s"},
       "the update's signature is for \"zelkin-laptop 0.1.0 zelkin-laptop-0.1.0-linux-x86_64.tar.gz\", not for "
       "\"zelkin-laptop 0.1.2 zelkin-laptop-0.1.0-linux-x86_64.tar.gz\""},
      {"a comment naming another file", "zelkin-laptop 0.1.2 zelkin-laptop_0.1.2_amd64.deb", offer,
       "the update's signature is for \"zelkin-laptop 0.1.2 zelkin-laptop_0.1.2_amd64.deb\", not for \"" + right + "\""},
      {"a comment for another version", "zelkin-laptop 0.1.3 zelkin-laptop-0.1.2-linux-x86_64.tar.gz", offer,
       "the update's signature is for \"zelkin-laptop 0.1.3 zelkin-laptop-0.1.2-linux-x86_64.tar.gz\", not for \"" +
           right + "\""},
      {"minisign's default comment", "timestamp:1765000000\tfile:zelkin-laptop-0.1.2-linux-x86_64.tar.gz", offer,
       "the update's signature is for \"timestamp:1765000000\tfile:zelkin-laptop-0.1.2-linux-x86_64.tar.gz\", not "
       "for \"" + right + "\""},
      {"a longer comment", right + " ", offer,
       "the update's signature is for \"" + right + " \", not for \"" + right + "\""},
      {"a query after the file", right,
       {"0.1.2", "https://dl.example/zelkin/zelkin-laptop-0.1.2-linux-x86_64.tar.gz?from=site#x", "s"}, std::nullopt},
      {"an address naming no file", "zelkin-laptop 0.1.2 ", {"0.1.2", "https://dl.example/zelkin/", "s"},
       "the update's download address names no file"},
  };
  // The query case passes because "?from=site#x" is stripped from the file name, and the address
  // ending in "/" fails before any comment is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_offer_problem(c.comment, c.offer), c.problem);
  }
}

TEST(SignedOffer, TheUnpackedVersionFileAgrees) {
  struct {
    const char* text;
    bool agrees;
  } cases[] = {{"0.1.2\n", true}, {"0.1.2", true}, {"0.1.2\r\n", true}, {"0.1.0\n", false},
               {"0.1.2\n\n", false}, {"", false}, {" 0.1.2\n", false}};
  // Agreement allows one trailing "\n" or "\r\n"; a second blank line, a leading space or an empty
  // file all disagree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(!version_file_problem(c.text, "0.1.2"), c.agrees);
  }
  // The message quotes both the found text and the offered version.
  EXPECT_EQ(version_file_problem("0.1.0\n", "0.1.2"),
            std::optional<std::string>("the update archive holds version \"0.1.0\", not the offered 0.1.2"));
}

TEST(Restart, ArgumentsFollowTheWindow) {
  using Args = std::vector<std::string>;
  // The window's current state decides "--hidden", not how the program was started. Other
  // arguments keep their order, and duplicate "--hidden" flags collapse to one.
  struct {
    Args started_with;
    bool hidden;
    Args expect;
  } cases[] = {
      {{}, false, {}},
      {{}, true, {"--hidden"}},  // started shown, hidden since: stays hidden
      {{"--hidden"}, false, {}},  // started hidden, shown since: comes back shown
      {{"--hidden"}, true, {"--hidden"}},
      {{"--other", "--hidden", "x"}, false, {"--other", "x"}},
      {{"--hidden", "--hidden"}, true, {"--hidden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_arguments(c.started_with, c.hidden), c.expect);
}

TEST(ArchivePaths, EntriesAndLinks) {
  // The table expects normalised relative paths, with "./" and doubled "/" removed. Absolute paths
  // and each ".." path are refused, and "." or "./" gives the empty path.
  struct {
    const char* path;
    std::optional<std::string> safe;
  } paths[] = {
      {"bin/zelkin-laptop", "bin/zelkin-laptop"}, {"./bin/", "bin"}, {"a//b/./c", "a/b/c"},
      {"/etc/passwd", std::nullopt},            {"../x", std::nullopt}, {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},                   {"", std::nullopt},     {".", ""}, {"./", ""},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(safe_archive_path(c.path), c.safe);
  }
  // The table expects a link's target to be resolved from the entry's own directory: from "a/b/c",
  // "../../d" stays inside but "../../../d" leaves. Absolute and empty targets are refused.
  struct {
    const char* entry;
    const char* target;
    bool inside;
  } links[] = {
      {"bin/zelkin", "zelkin-laptop", true},  {"lib/a", "../bin/x", true}, {"a", "b/c", true},
      {"lib/a", "../../x", false},            {"a", "/usr/bin/x", false},  {"a", "..", false},
      {"a/b/c", "../../d", true},             {"a/b/c", "../../../d", false}, {"a", "", false},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(std::string(c.entry) + " -> " + c.target);
    EXPECT_EQ(link_stays_inside(c.entry, c.target), c.inside);
  }
}

}  // namespace
}  // namespace zelkin::shell
