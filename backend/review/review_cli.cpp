/*
 * Runs the zelkin-review command. It parses the arguments and reads the bundle file whole into
 * memory, then has parseBundle and recomputeChain check it. It prints a summary and then the
 * verdict of judge comparing the chain with the reported fingerprint. Optional outputs come
 * between summary and verdict: --list prints one row per item, --pictures writes the included
 * pictures into a folder, and --html renders a page and writes it with the pictures into a partial
 * folder renamed into place. The bytes read from the file must live for the whole run, because the
 * parsed bundle's pictures are views into them.
 */
#include "review_cli.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "bundle.hpp"
#include "review_page.hpp"

namespace zelkin::review {
namespace {

constexpr const char* kUsageText =
    "Usage: zelkin-review [--list] [--pictures DIR] [--html DIR [--interval SECONDS]] BUNDLE [FINGERPRINT]\n"
    "\n"
    "Checks a dispute bundle of Zelk In for laptop: reads its header and pictures, checks every\n"
    "offset and length, recomputes the snapshot fingerprint chain and compares its end with the\n"
    "fingerprint the laptop reported.\n"
    "\n"
    "  BUNDLE        the bundle file as uploaded by the laptop\n"
    "  FINGERPRINT   the reported fingerprint: 64 hexadecimal characters, or \"null\" when the\n"
    "                laptop reported no snapshots; without it the computed fingerprint is printed\n"
    "  --list        also list every item (seq, time, screen, included or left out, digest)\n"
    "  --pictures DIR  write every included picture to DIR (made when missing) as\n"
    "                <seq>_<time, UTC>_screen<n>.jpg, for example 000012_2026-12-13T18-04-05.250Z_screen0.jpg\n"
    "  --html DIR    write a page for a person to review the bundle on: DIR/index.html with the\n"
    "                included pictures beside it, readable offline in any browser; DIR must be new\n"
    "                or empty, and nothing is written unless the whole page could be\n"
    "  --interval SECONDS  how often the laptop took pictures (1 to 30, default 2): on the page,\n"
    "                longer steps between a screen's pictures are marked as gaps\n"
    "  -h, --help    show this text\n"
    "\n"
    "Exit status: 0 the chain ends at the fingerprint (or none was given), 1 it does not,\n"
    "2 wrong arguments, 3 the file cannot be read or is not a sound bundle, 4 the pictures or the\n"
    "page could not be written.\n";

// Texts from the bundle go to a terminal; escape everything that is not printable ASCII.
// Bytes that are not UTF-8 show as U+FFFD instead of stopping the program.
std::string shown(const std::string& text) {
  // The output includes the JSON quotes, so an empty id prints as "" and stays visible.
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool isUtf8(const std::string& text) {
  // With the default strict error handler, serialising throws on bytes that are not valid UTF-8;
  // this is the only check made.
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& problem) {
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is accepted, while folders, devices
  // and pipes are refused before opening.
  auto status = std::filesystem::status(path, ec);
  if (ec) {
    problem = ec.message();
    return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(status)) {
    problem = "not a regular file";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  char chunk[1 << 16];
  // The last, short chunk makes read fail but still sets gcount, so the second test keeps those
  // bytes; the loop ends when a read yields nothing.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  // eof and fail are expected at the end of the file; only bad marks a real read error.
  if (in.bad()) {
    problem = "read error";
    return std::nullopt;
  }
  return bytes;
}

void listItems(const Bundle& bundle, const ChainResult& chain, std::ostream& out) {
  out << "seq\ttime\tscreen\tpicture\tchain after it\n";
  for (std::size_t i = 0; i < bundle.items.size(); ++i) {
    const Item& item = bundle.items[i];
    out << item.seq << '\t' << item.t << '\t' << item.screen << '\t';
    if (item.leftOut) out << "left out (sha256 " << toHex(item.sha256) << ")";
    else out << item.length << " bytes at " << item.offset;
    // fingerprintAfterItem has one entry per item in the same order, so i indexes both.
    out << '\t' << chain.fingerprintAfterItem[i] << '\n';
  }
}

// Writes the included pictures; the names come from numbers only, so nothing in the bundle can
// steer where a file goes.
bool writePictures(const Bundle& bundle, const std::filesystem::path& folder, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // An existing folder is accepted, and same-named pictures in it are overwritten through trunc; a
  // path naming something else fails is_directory.
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    err << "zelkin-review: cannot make the folder " << shown(folder.string()) << ": "
        << (ec ? ec.message() : "not a folder") << "\n";
    return false;
  }
  std::size_t written = 0;
  for (const Item& item : bundle.items) {
    if (item.leftOut) continue;
    const auto path = folder / pictureFileName(item);
    const auto picture = bundle.picture(item);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    file.close();
    if (!file) {
      err << "zelkin-review: cannot write " << shown(path.string()) << ": " << std::strerror(errno) << "\n";
      return false;
    }
    ++written;
  }
  out << "pictures:    " << written << " written to " << shown(folder.string()) << "\n";
  return true;
}

// Writes the review page and its pictures into a new folder beside `target` and renames it into
// place at the end, so a failure leaves nothing behind and a reader never sees half a page.
bool writeReviewPage(const Bundle& bundle, const std::string& page, const std::string& target, std::ostream& out,
                     std::ostream& err) {
  namespace fs = std::filesystem;
  // A trailing separator leaves an empty filename, so "out/" becomes "out" before the checks
  // below.
  fs::path folder = fs::path(target).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  std::error_code ec;
  const auto fail = [&](const std::string& what) {
    err << "zelkin-review: cannot write the page to " << shown(target) << ": " << what << "\n";
    return false;
  };
  if (folder.empty() || folder.filename() == "." || folder.filename() == "..") return fail("name a new folder");
  // symlink_status does not follow links, so a symbolic link at the name counts as existing and
  // not a folder, and the page is not written where it points.
  const auto status = fs::symlink_status(folder, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return fail("it exists and is not a folder");
    if (!fs::is_empty(folder, ec) || ec) return fail("the folder is not empty (the page goes into a new or empty folder)");
  }
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  fs::create_directories(parent, ec);
  if (ec) return fail(ec.message());

  // The partial folder sits in the same parent as the target, so the final rename stays within one
  // folder. For "out" it is ".out.partial-" plus six characters that mkdtemp fills in.
  std::string pattern = (parent / ("." + folder.filename().string() + ".partial-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return fail(std::strerror(errno));
  const fs::path partial = pattern;
  const auto abandon = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return fail(what);
  };
  // mkdtemp makes the folder for its owner alone; give it what any new folder gets.
  const mode_t mask = umask(0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once; a mask of 022
  // gives the folder 0755.
  umask(mask);
  fs::permissions(partial, static_cast<fs::perms>(0777 & ~mask), ec);

  const auto writeFile = [&](const fs::path& path, const void* bytes, std::size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    file.close();
    return static_cast<bool>(file);
  };
  std::size_t written = 0;
  for (const Item& item : bundle.items) {
    if (item.leftOut) continue;
    const auto picture = bundle.picture(item);
    if (!writeFile(partial / pictureFileName(item), picture.data(), picture.size())) return abandon(std::strerror(errno));
    ++written;
  }
  if (!writeFile(partial / "index.html", page.data(), page.size())) return abandon(std::strerror(errno));
  // Replaces an empty folder of that name; a folder that filled meanwhile makes this fail.
  fs::rename(partial, folder, ec);
  // On any rename error, including a folder of that name that filled after the emptiness check,
  // abandon removes the partial folder with everything written into it.
  if (ec) return abandon(ec.message());
  out << "page:        " << shown((folder / "index.html").string()) << " (with " << written << " pictures)\n";
  return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; none when `arg` is another.
std::optional<std::string> optionValue(std::span<const std::string> args, std::size_t& i, std::string_view name,
                                       bool& missing) {
  const std::string& arg = args[i];
  missing = false;
  // For "--pictures DIR" i moves past DIR, so the caller's loop skips it. A trailing "--pictures"
  // returns an empty string with missing set, which still enters the caller's branch and ends in a
  // usage error.
  if (arg == name) {
    if (i + 1 >= args.size()) {
      missing = true;
      return std::string();
    }
    return args[++i];
  }
  // "--picturesX" matches neither form and gives none, so the caller goes on to try the next
  // option.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace

int runReview(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  bool list = false;
  std::optional<std::string> picturesFolder;
  std::optional<std::string> pageFolder;
  std::uint64_t intervalMs = 2000;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are checked in order, so a bad one placed before -h ends the run before help is
    // printed.
    if (!isUtf8(arg)) {
      err << "zelkin-review: the argument " << shown(arg) << " is not UTF-8 text\n";
      return kUsage;
    }
    if (arg == "-h" || arg == "--help") {
      out << kUsageText;
      return kMatch;
    }
    bool missing = false;
    if (arg == "--list") list = true;
    else if (auto folder = optionValue(args, i, "--pictures", missing)) {
      if (missing || folder->empty()) {
        err << "zelkin-review: --pictures needs a folder\n" << kUsageText;
        return kUsage;
      }
      picturesFolder = *folder;
    } else if (auto page = optionValue(args, i, "--html", missing)) {
      if (missing || page->empty()) {
        err << "zelkin-review: --html needs a folder\n" << kUsageText;
        return kUsage;
      }
      pageFolder = *page;
    } else if (auto seconds = optionValue(args, i, "--interval", missing)) {
      // At most two digits, so stoi cannot overflow or throw: "05" gives 5, "0" and "45" are out
      // of range, and "100" and "1.5" fail the digit test.
      const bool digits = !seconds->empty() && seconds->size() <= 2 &&
                          seconds->find_first_not_of("0123456789") == std::string::npos;
      const int value = digits ? std::stoi(*seconds) : 0;
      if (missing || value < 1 || value > 30) {
        err << "zelkin-review: --interval needs a whole number of seconds from 1 to 30\n" << kUsageText;
        return kUsage;
      }
      intervalMs = static_cast<std::uint64_t>(value) * 1000;
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "zelkin-review: unknown option " << shown(arg) << "\n" << kUsageText;
      return kUsage;
    } else positional.push_back(arg);
  }
  if (positional.empty() || positional.size() > 2) {
    err << kUsageText;
    return kUsage;
  }

  // The outer optional says whether a fingerprint was given; the inner one holds its lower-case
  // hex, or is empty when "null" was given.
  std::optional<std::optional<std::string>> reported;
  if (positional.size() == 2) {
    auto parsed = parseFingerprint(positional[1]);
    if (!parsed) {
      err << "zelkin-review: " << parsed.error() << "\n";
      return kUsage;
    }
    reported = parsed.value();
  }

  const std::string& path = positional[0];
  std::string problem;
  auto bytes = readFile(path, problem);
  if (!bytes) {
    err << "zelkin-review: cannot read " << shown(path) << ": " << problem << "\n";
    return kBadBundle;
  }
  auto bundle = parseBundle(*bytes);
  if (!bundle) {
    err << "zelkin-review: " << shown(path) << " is damaged: " << bundle.error() << "\n";
    return kBadBundle;
  }

  const ChainResult chain = recomputeChain(bundle.value());
  const Verdict verdict = judge(bundle.value(), chain, reported);
  std::size_t leftOut = 0;
  for (const Item& item : bundle->items) leftOut += item.leftOut ? 1 : 0;
  out << "zelk in:     " << shown(bundle->zelkInId) << "\n"
      << "link:        " << shown(bundle->linkId) << "\n"
      << "items:       " << bundle->items.size() << " (" << bundle->items.size() - leftOut << " pictures included, "
      << leftOut << " left out)\n"
      << "times:       " << (bundle->timed ? "in the chain (version 2)" : "not in the chain (no version)") << "\n"
      << "fingerprint: " << chain.fingerprint.value_or("null (no items)") << "\n";
  if (list) listItems(bundle.value(), chain, out);
  // A write failure returns before the verdict is printed, so the exit status then reports the
  // write, not the comparison.
  if (picturesFolder && !writePictures(bundle.value(), *picturesFolder, out, err)) return kCannotWrite;
  if (pageFolder) {
    const std::string page = renderReviewPage({bundle.value(), chain, reported, verdict, intervalMs});
    if (!writeReviewPage(bundle.value(), page, *pageFolder, out, err)) return kCannotWrite;
  }

  // parseBundle makes seq strictly increase, so the first item whose seq differs from its index
  // marks a gap: seqs 0, 1, 3 stop the loop at item 2.
  for (std::size_t i = 0; i < bundle->items.size(); ++i) {
    if (bundle->items[i].seq != i) {
      out << "note:        the items are not numbered 0, 1, 2, ...: item " << i << " has seq " << bundle->items[i].seq
          << ", so stored snapshots are missing from the bundle\n";
      break;
    }
  }

  switch (verdict.kind) {
    case Verdict::kNotCompared:
      out << "result:      not compared (no fingerprint given)\n";
      return kMatch;
    case Verdict::kMatch:
      out << "reported:    " << reported->value_or("null") << "\n"
          << "result:      MATCH: the chain of " << chain.count << " items ends at the reported fingerprint\n";
      return kMatch;
    case Verdict::kMismatch:
      break;
  }
  out << "reported:    " << reported->value_or("null") << "\n"
      << "result:      MISMATCH: the chain does not end at the reported fingerprint\n";
  // passedAfter is an index into items, so the item's seq can be printed beside it.
  if (verdict.passedAfter) {
    out << "note:        the chain passes the reported fingerprint after item " << *verdict.passedAfter << " (seq "
        << bundle->items[*verdict.passedAfter].seq << "); the items after it were not announced\n";
  }
  return kMismatch;
}

}  // namespace zelkin::review
