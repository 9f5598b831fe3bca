/*
 * Exercises the review page end to end: escaping, bundle ids that try to inject markup, the
 * verdict for each kind of reported fingerprint, how items are grouped per screen, gap marking and
 * reading a JPEG's frame size. Most tests build a bundle file with the helpers from
 * test_bundles.hpp and wrap it in Read, which parses it and recomputes its chain once. Read::page
 * then judges the bundle against a reported fingerprint and renders it, so each test checks the
 * same path a real review takes. Checks are substring searches on the finished HTML.
 */
#include "review_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_bundles.hpp"

namespace zelkin::review {
namespace {

using namespace testing;

// Counts overlapping matches, because each search restarts one character past the last hit: "aa"
// occurs 2 times in "aaa". An empty part matches at every position, so it counts text.size() + 1.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A bundle read back from its bytes, with its chain, kept together for a test.
struct Read {
  // Members are initialized in declaration order, bytes, then bundle, then chain, which is the
  // order this initializer list needs: the bundle is parsed from bytes and the chain is computed
  // from the bundle. Calling value() assumes the test file parses.
  explicit Read(std::string file) : bytes(bytesOf(file)), bundle(parseBundle(bytes).value()), chain(recomputeChain(bundle)) {}
  // Builds the verdict from the same reported value that the page is given, so the headline and
  // item marks always agree with judge.
  std::string page(std::optional<std::optional<std::string>> reported, std::uint64_t intervalMs = 2000) const {
    return renderReviewPage({bundle, chain, reported, judge(bundle, chain, reported), intervalMs});
  }
  std::vector<std::uint8_t> bytes;
  Bundle bundle;
  ChainResult chain;
};

TEST(ReviewPage, EscapesTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each case pairs an input with its exact escaped form: the five markup characters become
  // entities, an existing entity has its ampersand escaped again, ESC and DEL become the
  // three-byte replacement character, and other multi-byte UTF-8 passes through unchanged.
  for (const Case& c : std::vector<Case>{
           {"plain id-1", "plain id-1"},
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {R"(" onload="x' &amp;)", "&quot; onload=&quot;x&#39; &amp;amp;"},
           {"a\x1b[2Jb\x7f", "a\xef\xbf\xbd[2Jb\xef\xbf\xbd"},
           {"zelk \xe2\x80\x99 \xe2\x80\xae", "zelk \xe2\x80\x99 \xe2\x80\xae"},  // text other than markup stays
       }) {
    EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
  }
}

TEST(ReviewPage, IdsFromTheBundleCannotAddMarkup) {
  const Read read(fileWith(R"({"zelkInId":"<img src=x onerror=alert(1)>","linkId":"</bdi><script>alert(2)</script>","items":[]})", ""));
  const std::string page = read.page(std::nullopt);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;/bdi&gt;&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  // The ids appear only in escaped form, so the one remaining "<script" has to be the page's own.
  EXPECT_EQ(occurrences(page, "<script"), 1u) << "only the page's own script";
}

TEST(ReviewPage, Verdicts) {
  // Times are in milliseconds since the epoch, so t = 1000 is rendered as 00:00:01.000 UTC and t =
  // 5000 as 00:00:05.000 UTC in the expected texts below.
  const std::vector<Record> records = {{0, 1000, "one"}, {1, 3000, "two"}, {2, 5000, "three"}};
  const Read whole(buildBundle(records, true));
  const Read firstTwo(buildBundle({records[0], records[1]}, true));
  // Both bundles are timed and start with the same records, so this is the fingerprint of the
  // whole bundle's first two items: its chain passes it after item 1, and item 2 is the first one
  // nobody announced.
  const std::string fingerprintOfTwo = *firstTwo.chain.fingerprint;
  const Read empty(fileWith(R"({"zelkInId":"z","linkId":"l","items":[]})", ""));

  struct Case {
    const char* name;
    const Read& read;
    std::optional<std::optional<std::string>> reported;
    Verdict::Kind kind;
    std::optional<std::size_t> untrustedFrom;
    std::string headline;
    std::string says;
    std::size_t unproved;
  };
  // Cases hold a reference to a Read, which works because the Reads are locals that outlive this
  // loop. A reported null paired with items is a mismatch from item 0, while null paired with an
  // empty bundle is a match.
  for (const Case& c : std::vector<Case>{
           {"no fingerprint", whole, std::nullopt, Verdict::kNotCompared, std::nullopt,
            "Not checked: no reported fingerprint was given", "Nothing here is proved yet", 0},
           {"match", whole, whole.chain.fingerprint, Verdict::kMatch, std::nullopt, "Matches the reported fingerprint",
            "all 3 items below", 0},
           {"other fingerprint", whole, kFingerprintV2, Verdict::kMismatch, 0, "Does not match the reported fingerprint",
            "cannot be trusted from <a href=\"#item-0\">item 0</a> (seq 0, screen 0, 1970-01-01 00:00:01.000 UTC) on", 3},
           {"announced only two", whole, fingerprintOfTwo, Verdict::kMismatch, 2, "Does not match the reported fingerprint",
            "from <a href=\"#item-2\">item 2</a> (seq 2, screen 0, 1970-01-01 00:00:05.000 UTC) on the items cannot be trusted", 1},
           {"null reported, items given", whole, std::optional<std::string>(), Verdict::kMismatch, 0,
            "Does not match the reported fingerprint", "the laptop reported no snapshots (null)", 3},
           {"empty and null", empty, std::optional<std::string>(), Verdict::kMatch, std::nullopt,
            "Matches the reported fingerprint", "The laptop reported no snapshots, and this bundle holds none.", 0},
           {"empty but a fingerprint reported", empty, kFingerprintV2, Verdict::kMismatch, std::nullopt,
            "Does not match the reported fingerprint", "The pictures the laptop announced are not in this bundle.", 0},
       }) {
    const Verdict verdict = judge(c.read.bundle, c.read.chain, c.reported);
    EXPECT_EQ(verdict.kind, c.kind) << c.name;
    EXPECT_EQ(verdict.untrustedFrom, c.untrustedFrom) << c.name;
    const std::string page = c.read.page(c.reported);
    EXPECT_NE(page.find("<h1>" + c.headline + "</h1>"), std::string::npos) << c.name;
    EXPECT_NE(page.find(c.says), std::string::npos) << c.name << "\n" << page.substr(page.find("<header"), 900);
    // unproved counts the items the page marks as not proved: none on a match or when nothing was
    // compared, all 3 on an unrelated fingerprint, and only item 2 when just the first two were
    // announced.
    EXPECT_EQ(occurrences(page, " unproved\""), c.unproved) << c.name;
    EXPECT_EQ(occurrences(page, "not proved</span>"), c.unproved) << c.name;
  }
}

TEST(ReviewPage, TilesAndLeftOutItemsPerScreen) {
  // kHeaderV2 places items 0 and 2 on screen 0 with their data and item 1 on screen 1 as left out,
  // so screen 0 shows two tiles and screen 1 shows only a hash.
  const Read read(fileWith(kHeaderV2));
  const std::string page = read.page(kFingerprintV2);
  // Screen 0 holds the two pictures, screen 1 the left-out one.
  const auto screen0 = page.find("<section class=\"screen\" id=\"screen-0\">");
  const auto screen1 = page.find("<section class=\"screen\" id=\"screen-1\">");
  ASSERT_NE(screen0, std::string::npos);
  ASSERT_NE(screen1, std::string::npos);
  const std::string first = page.substr(screen0, screen1 - screen0);
  const std::string second = page.substr(screen1, page.find("</section>", screen1) - screen1);
  EXPECT_NE(first.find("2 pictures, 0 left out"), std::string::npos);
  // Picture file names are the sequence number padded to six digits, then the UTC time with colons
  // replaced by dashes, then the screen. The link and the lazy image each occur exactly once per
  // picture.
  EXPECT_EQ(occurrences(first, "<img src=\"000000_2025-12-13T04-26-40.123Z_screen0.jpg\" loading=\"lazy\""), 1u);
  EXPECT_EQ(occurrences(first, "<a class=\"picture\" href=\"000002_2025-12-13T04-26-44.123Z_screen0.jpg\">"), 1u);
  EXPECT_NE(second.find("0 pictures, 1 left out"), std::string::npos);
  EXPECT_NE(second.find("<strong>left out</strong><code>c46647f61963ec2734109c3446f272c7dbeeaf99a1fd32519858e0f12b9f20b1</code>"),
            std::string::npos);
  EXPECT_EQ(occurrences(second, "<img"), 0u);
  // Every time in UTC, and a place for the reviewer's own time beside it.
  EXPECT_NE(page.find("<time datetime=\"2025-12-13T04:26:40.123Z\" data-ms=\"1765600000123\">2025-12-13 04:26:40.123 UTC</time>"
                      "<span class=\"local\"></span>"),
            std::string::npos);
  EXPECT_NE(page.find("<bdi class=\"id\" id=\"zelk-in-id\">zk-1</bdi>"), std::string::npos);
  // The bundle summary counts every item, including the left-out one.
  EXPECT_NE(page.find("3 (2 pictures included, 1 left out)"), std::string::npos);
}

TEST(ReviewPage, GapsLongerThanTheIntervalAreMarkedPerScreen) {
  struct Case {
    std::vector<std::uint64_t> times;  // of screen 0's pictures; screen 1 has one picture every second
    std::uint64_t intervalMs;
    std::vector<std::string> gaps;
  };
  // With a 2000 ms interval, steps of 2000, 2250 and 3000 ms pass and 3001 ms is a gap, shown as
  // "3.0 s". Longer steps print in minutes and seconds: 154000 ms reads "2 min 34 s". With a 5000
  // ms interval, the 5000 ms step is no gap.
  for (const Case& c : std::vector<Case>{
           {{0, 2000, 4250, 7250}, 2000, {}},                     // steps up to a reading past the interval
           {{0, 2000, 5001, 7000}, 2000, {"3.0 s"}},              // one millisecond more
           {{0, 2000, 44000, 46000, 200000}, 2000, {"42.0 s", "2 min 34 s"}},
           {{0, 5000}, 5000, {}},
           {{0, 5000}, 2000, {"5.0 s"}},
       }) {
    nlohmann::ordered_json header = {{"v", 2}, {"zelkInId", "z"}, {"linkId", "l"}, {"items", nlohmann::ordered_json::array()}};
    std::string data;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> items;  // time, screen
    for (std::uint64_t t : c.times) items.emplace_back(t, 0);
    // Screen 1 gets a picture every 1000 ms up to the last time of screen 0, so it never has a gap
    // and any gap the page reports must come from screen 0.
    for (std::uint64_t t = 0; t <= c.times.back(); t += 1000) items.emplace_back(t, 1);
    // Sorting by time and then by screen gives a time-ordered bundle, and seq follows that order;
    // each item gets one data byte at a running offset.
    std::sort(items.begin(), items.end());
    for (std::size_t i = 0; i < items.size(); ++i) {
      header["items"].push_back({{"seq", i}, {"t", items[i].first}, {"screen", items[i].second}, {"offset", data.size()}, {"length", 1}});
      data += "x";
    }
    const Read read(fileWith(header.dump(), data));
    const std::string page = read.page(std::nullopt, c.intervalMs);
    const std::string screen0 = page.substr(page.find("id=\"screen-0\""), page.find("id=\"screen-1\"") - page.find("id=\"screen-0\""));
    EXPECT_EQ(occurrences(screen0, "<li class=\"gap\">"), c.gaps.size()) << c.times.back();
    for (const std::string& gap : c.gaps) EXPECT_NE(screen0.find("No picture for " + gap + " "), std::string::npos) << gap;
    EXPECT_EQ(occurrences(page.substr(page.find("id=\"screen-1\"")), "<li class=\"gap\">"), 0u);
  }
}

TEST(ReviewPage, PictureSizeFromTheJpegFrame) {
  // Start of image, an APP0 segment, then a baseline frame header of 640 × 400.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x04\xab\xcd", 8) +
                           std::string("\xff\xc0\x00\x11\x08\x01\x90\x02\x80\x03", 10) + std::string(14, '\0');
  struct Case {
    std::string bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // Every input that is not a complete, in-bounds frame header must give no size: a cut header,
  // bytes that are not segments, a segment length running past the end, and empty input.
  for (const Case& c : std::vector<Case>{
           {jpeg, std::pair<std::uint32_t, std::uint32_t>{640, 400}},
           {jpeg.substr(0, 12), std::nullopt},              // cut inside the frame header
           {"\xff\xd8" "first" "\xff\xd9", std::nullopt},   // not segments at all
           {std::string("\xff\xd8\xff\xe0\xff\xff", 6), std::nullopt},  // a length past the end
           {"", std::nullopt},
       }) {
    const auto bytes = bytesOf(c.bytes);
    const auto size = jpegSize(bytes);
    ASSERT_EQ(size.has_value(), c.size.has_value()) << c.bytes.size();
    if (size) {
      EXPECT_EQ(std::make_pair(size->width, size->height), *c.size);
    }
  }
}

}  // namespace
}  // namespace zelkin::review
