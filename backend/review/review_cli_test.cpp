/*
 * Drives runReview end to end, the way the command line would. Each test writes bundle files into
 * its own temporary folder and calls the fixture's run with an argument list. It then checks the
 * returned ExitStatus and the text captured from the out and err streams. Beyond the verdicts, the
 * tests cover argument checking, escaping of bundle texts, writing pictures to a folder, and
 * writing a review page that is produced whole or not at all.
 */
#include "review_cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <vector>

#include "test_bundles.hpp"

namespace zelkin::review {
namespace {

using namespace testing;

// Gives each test a fresh folder under the gtest temporary directory, plus two string streams that
// stand in for standard output and standard error.
class ReviewCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the current test's name, so tests never share files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("zelkin-review-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  // Removes the folder and everything written into it, pictures and pages included.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode writes the content byte for byte. The temporary stream is closed at the end of the
  // statement, before the returned path is used as an argument.
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  int run(std::vector<std::string> args) {
    // Clears both streams before each call, so assertions only see the latest call's output; tests
    // that call run several times depend on this.
    out_.str("");
    err_.str("");
    return runReview(args, out_, err_);
  }

  std::filesystem::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ReviewCli, MatchingFingerprint) {
  const auto bundle = write("good.zisnap", fileWith(kHeaderV2));
  EXPECT_EQ(run({bundle, kFingerprintV2}), kMatch) << err_.str();
  EXPECT_NE(out_.str().find("MATCH"), std::string::npos) << out_.str();
  // The bundle built from kHeaderV2 holds three items, one of them left out, and the summary line
  // reports that split.
  EXPECT_NE(out_.str().find("3 (2 pictures included, 1 left out)"), std::string::npos) << out_.str();
}

TEST_F(ReviewCli, OtherFingerprintIsAMismatch) {
  const auto bundle = write("good.zisnap", fileWith(kHeaderV2));
  EXPECT_EQ(run({bundle, kFingerprintUntimed}), kMismatch);
  EXPECT_NE(out_.str().find("MISMATCH"), std::string::npos) << out_.str();
  // The argument null means no snapshots were reported. A bundle with items cannot end there, so
  // this is a mismatch rather than a usage error.
  EXPECT_EQ(run({bundle, "null"}), kMismatch);
}

TEST_F(ReviewCli, FlippedPictureByteIsAMismatch) {
  std::string file = fileWith(kHeaderV2);
  // Flips bit 0x20 of the third byte from the end. The file still reads as a bundle, so the
  // expected result is kMismatch, not kBadBundle: the changed bytes change the chain.
  file[file.size() - 3] ^= 0x20;
  EXPECT_EQ(run({write("flipped.zisnap", file), kFingerprintV2}), kMismatch);
}

TEST_F(ReviewCli, SaysWhereAnEarlierFingerprintIsPassed) {
  // Each record gives seq, time and picture text. The two-item bundle is a prefix of the
  // three-item one.
  const std::vector<Record> records = {{0, 1000, "one"}, {1, 2000, "two"}, {2, 3000, "three"}};
  const auto first = write("two.zisnap", buildBundle({records[0], records[1]}, true));
  const auto all = write("three.zisnap", buildBundle(records, true));
  ASSERT_EQ(run({first}), kMatch);
  // Takes the 64 characters after the 13-character label: the two-item bundle's fingerprint,
  // reported as if only those items had been announced.
  const auto line = out_.str().substr(out_.str().find("fingerprint: ") + 13, 64);
  EXPECT_EQ(run({all, line}), kMismatch);
  // The longer chain passes that fingerprint after item 1, so the output names item 1 and its seq
  // as the last proved item.
  EXPECT_NE(out_.str().find("passes the reported fingerprint after item 1 (seq 1)"), std::string::npos) << out_.str();
}

TEST_F(ReviewCli, WithoutFingerprintPrintsTheComputedOne) {
  EXPECT_EQ(run({write("good.zisnap", fileWith(kHeaderV2)), "--list"}), kMatch);
  EXPECT_NE(out_.str().find("fingerprint: " + kFingerprintV2), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("not compared"), std::string::npos);
  EXPECT_NE(out_.str().find("left out (sha256 c46647f6"), std::string::npos) << out_.str();
}

TEST_F(ReviewCli, EmptyBundleMatchesNull) {
  // An empty items array with no picture bytes has no fingerprint, so only null matches it.
  const auto bundle = write("empty.zisnap", fileWith(R"({"zelkInId":"z","linkId":"l","items":[]})", ""));
  EXPECT_EQ(run({bundle, "null"}), kMatch) << out_.str();
  EXPECT_EQ(run({bundle, kFingerprintV2}), kMismatch);
}

TEST_F(ReviewCli, NotesMissingNumbers) {
  // Sequence numbers 0 and 2 leave 1 missing. This is only noted; the bundle still matches.
  const auto bundle = write("gap.zisnap", buildBundle({{0, 1, "a"}, {2, 3, "c"}}, true));
  EXPECT_EQ(run({bundle}), kMatch);
  EXPECT_NE(out_.str().find("item 1 has seq 2"), std::string::npos) << out_.str();
}

TEST_F(ReviewCli, DamagedOrMissingFilesAreErrors) {
  const std::string good = fileWith(kHeaderV2);
  EXPECT_EQ(run({write("cut.zisnap", good.substr(0, good.size() - 1)), kFingerprintV2}), kBadBundle);
  EXPECT_NE(err_.str().find("is damaged"), std::string::npos) << err_.str();
  EXPECT_EQ(run({(dir_ / "absent.zisnap").string(), kFingerprintV2}), kBadBundle);
  EXPECT_NE(err_.str().find("cannot read"), std::string::npos) << err_.str();
  EXPECT_EQ(run({dir_.string(), kFingerprintV2}), kBadBundle);
  EXPECT_NE(err_.str().find("not a regular file"), std::string::npos) << err_.str();
}

TEST_F(ReviewCli, TextsFromTheBundleAreEscaped) {
  // Once the JSON escape is read, the id holds a raw escape character. The output must show the id
  // quoted in its escaped form and never emit the raw byte.
  const auto bundle = write("esc.zisnap", fileWith(R"({"zelkInId":"a\u001b[2Jb","linkId":"l","items":[]})", ""));
  EXPECT_EQ(run({bundle}), kMatch);
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos);
  EXPECT_NE(out_.str().find(R"("a\u001b[2Jb")"), std::string::npos) << out_.str();
}

TEST_F(ReviewCli, Arguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const auto bundle = write("good.zisnap", fileWith(kHeaderV2));
  // Non-UTF-8 arguments, unknown options, a flag with no value, an empty option value, and an
  // interval outside 1 to 30 or not a whole number all give kUsage. The value 30 itself is
  // accepted.
  for (const Case& c : std::vector<Case>{
           {{"--help"}, kMatch},
           {{"-h"}, kMatch},
           {{}, kUsage},
           {{bundle, kFingerprintV2, "extra"}, kUsage},
           {{bundle, "not-a-fingerprint"}, kUsage},
           {{"--frobnicate", bundle}, kUsage},
           // Not UTF-8: an error, not an abort.
           {{"--fr\xff"}, kUsage},
           {{"bad\xff\xfe.zisnap"}, kUsage},
           {{bundle, "\xc3"}, kUsage},
           {{bundle, "--html"}, kUsage},
           {{"--html=", bundle}, kUsage},
           {{"--interval", "0", "--html", (dir_ / "p0").string(), bundle}, kUsage},
           {{"--interval", "31", "--html", (dir_ / "p1").string(), bundle}, kUsage},
           {{"--interval=1.5", "--html", (dir_ / "p2").string(), bundle}, kUsage},
           {{"--interval", "-3", "--html", (dir_ / "p3").string(), bundle}, kUsage},
           {{"--interval=30", "--html", (dir_ / "p4").string(), bundle}, kMatch},
       }) {
    EXPECT_EQ(run(c.args), c.status) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  run({"--help"});
  EXPECT_NE(out_.str().find("Usage: zelkin-review"), std::string::npos);
}

TEST_F(ReviewCli, WritesTheIncludedPicturesToAFolder) {
  const auto bundle = write("good.zisnap", fileWith(kHeaderV2));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--pictures", (dir_ / "pictures").string(), bundle, kFingerprintV2},
        std::vector<std::string>{"--pictures=" + (dir_ / "again" / "deeper").string(), bundle}}) {
    // In the second form, drops the 11 characters of --pictures=. Its nested folder shows that
    // missing parent folders are created.
    const std::filesystem::path folder = args[0] == "--pictures" ? args[1] : args[0].substr(11);
    ASSERT_EQ(run(args), kMatch) << err_.str();
    std::vector<std::string> names;
    // Only included pictures get files, and their names sort by the zero-padded sequence number.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // 1765600000123 ms is 2025-12-13 04:26:40.123 UTC; the left-out item has no file.
    EXPECT_EQ(names, (std::vector<std::string>{"000000_2025-12-13T04-26-40.123Z_screen0.jpg",
                                               "000002_2025-12-13T04-26-44.123Z_screen0.jpg"}));
    std::ifstream first(folder / names[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), kPicture0);
    EXPECT_NE(out_.str().find("pictures:    2 written"), std::string::npos) << out_.str();
  }
}

TEST_F(ReviewCli, PicturesFolderProblems) {
  const auto bundle = write("good.zisnap", fileWith(kHeaderV2));
  // --pictures as the last argument has no value; an empty value is refused too.
  EXPECT_EQ(run({bundle, "--pictures"}), kUsage);
  EXPECT_EQ(run({"--pictures=", bundle}), kUsage);
  const auto file = write("not-a-folder", "x");
  // A regular file at the folder path cannot become a folder. That is a write failure, not a usage
  // error.
  EXPECT_EQ(run({"--pictures", file, bundle}), kCannotWrite);
  EXPECT_NE(err_.str().find("cannot make the folder"), std::string::npos) << err_.str();
}

// Sorts the names so comparisons do not depend on directory order.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ReviewCli, WritesAReviewPageWithThePicturesBesideIt) {
  const auto bundle = write("good.zisnap", fileWith(kHeaderV2));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* headline;
  };
  const auto page = dir_ / "review" / "page";
  // The folder is given as a separate argument, as an --html= value with a trailing slash, and
  // after the bundle with no fingerprint. Each form must yield the same three files, with the
  // headline for its verdict.
  for (const Case& c : std::vector<Case>{
           {{"--html", page.string(), bundle, kFingerprintV2}, kMatch, "<h1>Matches the reported fingerprint</h1>"},
           {{"--html=" + page.string() + "/", bundle, kFingerprintUntimed}, kMismatch, "<h1>Does not match the reported fingerprint</h1>"},
           {{bundle, "--html", page.string()}, kMatch, "<h1>Not checked: no reported fingerprint was given</h1>"},
       }) {
    // Each case starts without the page left by the one before.
    std::filesystem::remove_all(dir_ / "review");
    ASSERT_EQ(run(c.args), c.status) << err_.str();
    EXPECT_EQ(namesIn(page), (std::vector<std::string>{"000000_2025-12-13T04-26-40.123Z_screen0.jpg",
                                                       "000002_2025-12-13T04-26-44.123Z_screen0.jpg", "index.html"}));
    EXPECT_EQ(contentOf(page / "000002_2025-12-13T04-26-44.123Z_screen0.jpg"), kPicture2);
    EXPECT_NE(contentOf(page / "index.html").find(c.headline), std::string::npos) << c.args[0];
    // Only the page folder remains in its parent, so no working folder is left behind.
    EXPECT_EQ(namesIn(dir_ / "review"), std::vector<std::string>{"page"}) << "nothing else is left beside it";
    EXPECT_NE(out_.str().find("page:        \"" + (page / "index.html").string() + "\" (with 2 pictures)"), std::string::npos)
        << out_.str();
  }
}

TEST_F(ReviewCli, APageIsWrittenWholeOrNotAtAll) {
  const std::string good = fileWith(kHeaderV2);
  const auto page = dir_ / "page";
  // A damaged bundle gives the same error as without the page, and writes nothing.
  EXPECT_EQ(run({"--html", page.string(), write("cut.zisnap", good.substr(0, good.size() - 1)), kFingerprintV2}), kBadBundle);
  // The message names the item that runs short, exactly as it would without --html.
  EXPECT_NE(err_.str().find("is damaged: item 2: needs 9 bytes but only 8 are left"), std::string::npos) << err_.str();
  // Only the damaged bundle exists, so no page folder was created.
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"cut.zisnap"});

  const auto bundle = write("good.zisnap", good);
  // A folder that holds something is not written into; an empty one is filled.
  std::filesystem::create_directories(page);
  write("page/notes.txt", "mine");
  // Refused because notes.txt is present, and that file is left untouched.
  EXPECT_EQ(run({"--html", page.string(), bundle}), kCannotWrite);
  EXPECT_NE(err_.str().find("the folder is not empty"), std::string::npos) << err_.str();
  EXPECT_EQ(namesIn(page), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(run({"--html", write("a-file", "x"), bundle}), kCannotWrite);
  EXPECT_NE(err_.str().find("it exists and is not a folder"), std::string::npos) << err_.str();
  // A path below a regular file cannot be created either.
  EXPECT_EQ(run({"--html", (dir_ / "a-file" / "below").string(), bundle}), kCannotWrite);

  std::filesystem::remove(page / "notes.txt");
  // Once the folder is empty, the same path is filled with index.html and two pictures.
  EXPECT_EQ(run({"--html", page.string(), bundle}), kMatch) << err_.str();
  EXPECT_EQ(namesIn(page).size(), 3u);
  // No staging or partial folders remain next to the page.
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"a-file", "cut.zisnap", "good.zisnap", "page"}));
}

}  // namespace
}  // namespace zelkin::review
