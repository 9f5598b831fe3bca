/*
 * Checks the bundle reader and the chain in three ways: on a hand-built version 2 header with
 * stored fingerprints, on bundles made by buildBundle from records, and on damaged variants of
 * both. Most damage comes from replaced, which edits the first match of a text in a header before
 * fileWith and bytesOf build the file. A passing bundle must reproduce the stored fingerprints,
 * and a refused one must give a message containing an expected phrase. A seeded random test
 * mutates a good file 5000 times. It requires that parsing never throws and that any accepted
 * bundle stays inside its data.
 */
#include "bundle.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_bundles.hpp"

namespace zelkin::review {
namespace {

using namespace testing;

// The Bundle returned views the vector's bytes, so the vector has to stay alive while pictures are
// read or chained.
Expected<Bundle> parse(const std::vector<std::uint8_t>& bytes) { return parseBundle(bytes); }

// Replaces only the first match. The EXPECT_NE fails the test when the pattern is absent, so a
// case cannot quietly run on the unchanged header.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Bundle, HandBuiltBundleVerifies) {
  const auto file = bytesOf(fileWith(kHeaderV2));
  auto bundle = parse(file);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_TRUE(bundle->timed);
  EXPECT_EQ(bundle->zelkInId, "zk-1");
  EXPECT_EQ(bundle->linkId, "ln-1");
  ASSERT_EQ(bundle->items.size(), 3u);
  EXPECT_TRUE(bundle->items[1].leftOut);
  EXPECT_EQ(bundle->items[1].screen, 1u);
  auto picture = bundle->picture(bundle->items[2]);
  EXPECT_EQ(std::string(picture.begin(), picture.end()), kPicture2);

  const ChainResult chain = recomputeChain(bundle.value());
  EXPECT_EQ(chain.count, 3u);
  EXPECT_EQ(chain.fingerprint, kFingerprintV2);
}

TEST(Bundle, WithoutVersionTheTimesStayOutOfTheChain) {
  const auto file = bytesOf(fileWith(replaced(kHeaderV2, R"("v":2,)", "")));
  auto bundle = parse(file);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_FALSE(bundle->timed);
  EXPECT_EQ(recomputeChain(bundle.value()).fingerprint, kFingerprintUntimed);
}

TEST(Bundle, EmptyBundleHasNoFingerprint) {
  const auto file = bytesOf(fileWith(R"({"zelkInId":"z","linkId":"l","items":[]})", ""));
  auto bundle = parse(file);
  ASSERT_TRUE(bundle) << bundle.error();
  const ChainResult chain = recomputeChain(bundle.value());
  EXPECT_EQ(chain.count, 0u);
  EXPECT_FALSE(chain.fingerprint.has_value());
}

// Flipping a byte in the picture area keeps every length and offset valid, so the file still
// parses. The changed picture digest must then move the fingerprint, whichever byte it was.
TEST(Bundle, EveryFlippedPictureByteChangesTheFingerprint) {
  const std::string good = fileWith(kHeaderV2);
  const std::size_t dataStart = good.size() - (kPicture0.size() + kPicture2.size());
  for (std::size_t at = dataStart; at < good.size(); ++at) {
    auto file = bytesOf(good);
    file[at] ^= 0x01;
    auto bundle = parse(file);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_NE(recomputeChain(bundle.value()).fingerprint, kFingerprintV2) << "flipped byte " << at;
  }
}

// The time edit only reaches the fingerprint because the header is timed. The digest edit changes
// a left-out item's stated sha256, which the chain uses in place of picture bytes.
TEST(Bundle, ChangedTimeOrLeftOutDigestChangesTheFingerprint) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"1765600002123", "1765600002124"},
           {"c46647f6", "c46647f7"},
       }) {
    const auto file = bytesOf(fileWith(replaced(kHeaderV2, from, to)));
    auto bundle = parse(file);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_NE(recomputeChain(bundle.value()).fingerprint, kFingerprintV2) << to;
  }
}

TEST(Bundle, ReorderedItemsFail) {
  const std::vector<Record> records = {{0, 1000, "aaaa"}, {1, 3000, "bbbbbb"}, {2, 5000, "cc"}};
  const auto original = bytesOf(buildBundle(records, true));
  const auto expected = recomputeChain(parse(original).value()).fingerprint;

  // Items moved with their numbers: the order is refused outright.
  const auto moved = bytesOf(buildBundle({records[2], records[0], records[1]}, true));
  // Seqs 2, 0, 1 fail at item 1, since 0 is not greater than 2.
  auto bundle = parse(moved);
  ASSERT_FALSE(bundle);
  EXPECT_NE(bundle.error().find("out of order"), std::string::npos) << bundle.error();

  // Pictures swapped under the same numbers and times: a different chain.
  auto swapped = records;
  // Same seqs and times but the pictures trade places; the chain hashes in order, so the end
  // differs.
  std::swap(swapped[0].jpeg, swapped[1].jpeg);
  auto relabelled = parse(bytesOf(buildBundle(swapped, true)));
  ASSERT_TRUE(relabelled) << relabelled.error();
  EXPECT_NE(recomputeChain(relabelled.value()).fingerprint, expected);
}

// Each proper prefix, including the empty one, must fail. Short prefixes miss the magic, prefixes
// inside the header lack its line feed, and prefixes inside the pictures leave the last item more
// bytes than remain.
TEST(Bundle, EveryTruncationIsAnError) {
  const std::string good = fileWith(kHeaderV2);
  for (std::size_t size = 0; size < good.size(); ++size) {
    auto bundle = parse(bytesOf(good.substr(0, size)));
    EXPECT_FALSE(bundle) << "truncated to " << size << " bytes";
    if (!bundle) {
      EXPECT_FALSE(bundle.error().empty());
    }
  }
}

struct Damage {
  const char* name;
  std::string file;
  const char* says;
};

TEST(Bundle, DamagedBundlesAreRefusedWithAReason) {
  const std::string data = kPicture0 + kPicture2;
  const std::string huge = "18446744073709551615";
  // Each case names the damage, the file bytes and a phrase the error must contain. Invalid UTF-8
  // is rejected by the JSON reader itself, and the deep-nesting case is stopped by the depth scan
  // before parsing.
  const std::vector<Damage> cases = {
      {"empty file", "", "ZISNAP1"},
      {"other signature", "ZISNAP2\n" + kHeaderV2 + "\n" + data, "ZISNAP1"},
      {"no header end", "ZISNAP1\n" + kHeaderV2, "does not end"},
      {"not JSON", fileWith("{\"items\":[", data), "not valid JSON"},
      {"not an object", fileWith("[1,2]", data), "not a JSON object"},
      {"invalid UTF-8", fileWith(replaced(kHeaderV2, "zk-1", "zk-\xff"), data), "not valid JSON"},
      {"version 1", fileWith(replaced(kHeaderV2, R"("v":2)", R"("v":1)"), data), "version"},
      {"version as text", fileWith(replaced(kHeaderV2, R"("v":2)", R"("v":"2")"), data), "version"},
      {"version 2.0", fileWith(replaced(kHeaderV2, R"("v":2)", R"("v":2.0)"), data), "version"},
      {"no zelk in", fileWith(replaced(kHeaderV2, R"("zelkInId":"zk-1",)", ""), data), "zelkInId"},
      {"link not text", fileWith(replaced(kHeaderV2, R"("ln-1")", "7"), data), "linkId"},
      {"no items", fileWith(R"({"zelkInId":"z","linkId":"l"})", ""), "items"},
      {"item not object", fileWith(R"({"zelkInId":"z","linkId":"l","items":[3]})", ""), "item 0"},
      {"no seq", fileWith(replaced(kHeaderV2, R"("seq":2,)", ""), data), "item 2: has no \"seq\""},
      {"fractional time", fileWith(replaced(kHeaderV2, "1765600004123", "1765600004123.5"), data), "\"t\" is not a whole"},
      {"time in exponent form", fileWith(replaced(kHeaderV2, "1765600004123", "1.765600004123e12"), data), "\"t\" is not"},
      {"negative offset", fileWith(replaced(kHeaderV2, R"("offset":0)", R"("offset":-1)"), data), "\"offset\" is not"},
      {"number past 64 bits", fileWith(replaced(kHeaderV2, R"("length":9})", R"("length":99999999999999999999})"), data), "item 0: \"length\" is not"},
      {"huge length", fileWith(replaced(kHeaderV2, R"("offset":9,"length":9)", R"("offset":9,"length":)" + huge), data),
       "needs 18446744073709551615 bytes"},
      {"huge offset", fileWith(replaced(kHeaderV2, R"("offset":9,"length":9)", R"("offset":)" + huge + R"(,"length":9)"), data),
       "starts at offset"},
      {"offset gap", fileWith(replaced(kHeaderV2, R"("offset":9,"length":9)", R"("offset":10,"length":8)"), data),
       "starts at offset 10"},
      {"length past the end", fileWith(replaced(kHeaderV2, R"("offset":9,"length":9)", R"("offset":9,"length":10)"), data),
       "only 9 are left"},
      {"bytes after the last picture", fileWith(kHeaderV2, data + "x"), "1 bytes follow"},
      {"left out with a length", fileWith(replaced(kHeaderV2, R"("offset":9,"length":0)", R"("offset":9,"length":1)"), data),
       "left out but has a length"},
      {"left out false", fileWith(replaced(kHeaderV2, R"("leftOut":true)", R"("leftOut":false)"), data), "leftOut"},
      {"left out without digest", fileWith(replaced(kHeaderV2, R"("sha256":"c46647f61963ec2734109c3446f272c7dbeeaf99a1fd32519858e0f12b9f20b1")", R"("x":1)"), data),
       "no \"sha256\""},
      {"short digest", fileWith(replaced(kHeaderV2, "c46647f6", "c46647"), data), "64 hexadecimal"},
      {"digest not hex", fileWith(replaced(kHeaderV2, "c46647f6", "c46647fg"), data), "64 hexadecimal"},
      {"included with digest", fileWith(replaced(kHeaderV2, R"("length":9})", R"("length":9,"sha256":"00"})"), data),
       "included but also"},
      {"repeated seq", fileWith(replaced(kHeaderV2, R"("seq":2)", R"("seq":1)"), data), "out of order"},
      {"deep nesting", fileWith(std::string(100000, '[') + std::string(100000, ']'), ""), "nested too deeply"},
  };
  for (const Damage& c : cases) {
    auto bundle = parse(bytesOf(c.file));
    ASSERT_FALSE(bundle) << c.name;
    EXPECT_NE(bundle.error().find(c.says), std::string::npos) << c.name << ": " << bundle.error();
  }
}

// Random truncations, bit flips, inserted and removed bytes never crash the reader; whatever
// it accepts is within the data it was given and can be chained.
TEST(Bundle, RandomDamageNeverCrashes) {
  std::vector<Record> records;
  // Every item whose index gives i % 3 == 1 is marked left out, and the picture lengths grow 5, 8,
  // 11 and so on, so offsets differ across items.
  for (std::uint64_t i = 0; i < 6; ++i) records.push_back({i, 1'765'600'000'000 + 2000 * i, std::string(5 + i * 3, char('a' + i)), i % 3 == 1});
  const auto good = bytesOf(buildBundle(records, true));
  std::mt19937 random(20261213);
  // below(n) draws from 0 to n−1 and needs n ≥ 1; the loop condition stops damaging once the file
  // is empty.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    auto file = good;
    const int damages = 1 + static_cast<int>(below(4));
    for (int d = 0; d < damages && !file.empty(); ++d) {
      switch (below(4)) {
        // The four damages are a flipped bit, truncation to a shorter length, an inserted random
        // byte and a removed byte.
        case 0: file[below(file.size())] ^= static_cast<std::uint8_t>(1u << below(8)); break;
        case 1: file.resize(below(file.size())); break;
        case 2: file.insert(file.begin() + static_cast<std::ptrdiff_t>(below(file.size() + 1)), static_cast<std::uint8_t>(below(256))); break;
        case 3: file.erase(file.begin() + static_cast<std::ptrdiff_t>(below(file.size()))); break;
      }
    }
    // Expected has no default constructor, so it starts from an empty Bundle that the parse
    // overwrites.
    Expected<Bundle> bundle = Bundle{};
    ASSERT_NO_THROW(bundle = parse(file));
    if (!bundle) continue;
    ++accepted;
    for (const Item& item : bundle->items) {
      if (!item.leftOut) {
        // Only included items own bytes; a left-out item's offset need not stay inside the data.
        ASSERT_LE(item.offset + item.length, bundle->data.size());
      }
    }
    ASSERT_NO_THROW(recomputeChain(bundle.value()));
  }
  // Some damage (a flipped picture byte, a changed digit) still leaves a well-formed bundle.
  EXPECT_GT(accepted, 0);
}

// Upper-case input must come back in the lower case that kFingerprintV2 is compared in. The
// rejected inputs are empty text, four characters, a non-hex pair, 66 characters, and "NULL",
// because only lower-case "null" is accepted.
TEST(Fingerprint, ReadsHexInEitherCaseAndNull) {
  auto upper = parseFingerprint("7F8C98B0E9ED3D1B3F9EFD76013A155F3798C115F1A44B91090483E4CC3982BD");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper.value(), kFingerprintV2);
  auto none = parseFingerprint("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (const char* bad : {"", "7f8c", "zz8c98b0e9ed3d1b3f9efd76013a155f3798c115f1a44b91090483e4cc3982bd",
                          "7f8c98b0e9ed3d1b3f9efd76013a155f3798c115f1a44b91090483e4cc3982bd00", "NULL"}) {
    EXPECT_FALSE(parseFingerprint(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelkin::review
