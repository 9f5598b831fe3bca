#include "review_cli.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "bundle.hpp"

namespace zelkin::review {
namespace {

constexpr const char* kUsageText =
    "Usage: zelkin-review [--list] [--pictures DIR] BUNDLE [FINGERPRINT]\n"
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
    "  -h, --help    show this text\n"
    "\n"
    "Exit status: 0 the chain ends at the fingerprint (or none was given), 1 it does not,\n"
    "2 wrong arguments, 3 the file cannot be read or is not a sound bundle, 4 the pictures could\n"
    "not be written.\n";

// Texts from the bundle go to a terminal; escape everything that is not printable ASCII.
// Bytes that are not UTF-8 show as U+FFFD instead of stopping the program.
std::string shown(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& problem) {
  std::error_code ec;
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
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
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
    out << '\t' << chain.fingerprintAfterItem[i] << '\n';
  }
}

// The moment of an item as it can stand in a file name on any system: UTC, no colons.
std::string fileTime(std::uint64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (ms / 1000 > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()) || !gmtime_r(&seconds, &parts) ||
      parts.tm_year + 1900 > 9999) {
    return std::to_string(ms);
  }
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<unsigned>(ms % 1000));
  return text;
}

std::string pictureName(const Item& item) {
  char seq[24];
  std::snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(item.seq));
  return std::string(seq) + "_" + fileTime(item.t) + "_screen" + std::to_string(item.screen) + ".jpg";
}

// Writes the included pictures; the names come from numbers only, so nothing in the bundle can
// steer where a file goes.
bool writePictures(const Bundle& bundle, const std::filesystem::path& folder, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    err << "zelkin-review: cannot make the folder " << shown(folder.string()) << ": "
        << (ec ? ec.message() : "not a folder") << "\n";
    return false;
  }
  std::size_t written = 0;
  for (const Item& item : bundle.items) {
    if (item.leftOut) continue;
    const auto path = folder / pictureName(item);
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

}  // namespace

int runReview(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  bool list = false;
  std::optional<std::string> picturesFolder;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!isUtf8(arg)) {
      err << "zelkin-review: the argument " << shown(arg) << " is not UTF-8 text\n";
      return kUsage;
    }
    if (arg == "-h" || arg == "--help") {
      out << kUsageText;
      return kMatch;
    }
    if (arg == "--list") list = true;
    else if (arg == "--pictures" || arg.starts_with("--pictures=")) {
      if (arg == "--pictures" && i + 1 >= args.size()) {
        err << "zelkin-review: --pictures needs a folder\n" << kUsageText;
        return kUsage;
      }
      picturesFolder = arg == "--pictures" ? args[++i] : arg.substr(std::strlen("--pictures="));
      if (picturesFolder->empty()) {
        err << "zelkin-review: --pictures needs a folder\n" << kUsageText;
        return kUsage;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "zelkin-review: unknown option " << shown(arg) << "\n" << kUsageText;
      return kUsage;
    } else positional.push_back(arg);
  }
  if (positional.empty() || positional.size() > 2) {
    err << kUsageText;
    return kUsage;
  }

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
  std::size_t leftOut = 0;
  for (const Item& item : bundle->items) leftOut += item.leftOut ? 1 : 0;
  out << "zelk in:     " << shown(bundle->zelkInId) << "\n"
      << "link:        " << shown(bundle->linkId) << "\n"
      << "items:       " << bundle->items.size() << " (" << bundle->items.size() - leftOut << " pictures included, "
      << leftOut << " left out)\n"
      << "times:       " << (bundle->timed ? "in the chain (version 2)" : "not in the chain (no version)") << "\n"
      << "fingerprint: " << chain.fingerprint.value_or("null (no items)") << "\n";
  if (list) listItems(bundle.value(), chain, out);
  if (picturesFolder && !writePictures(bundle.value(), *picturesFolder, out, err)) return kCannotWrite;

  for (std::size_t i = 0; i < bundle->items.size(); ++i) {
    if (bundle->items[i].seq != i) {
      out << "note:        the items are not numbered 0, 1, 2, ...: item " << i << " has seq " << bundle->items[i].seq
          << ", so stored snapshots are missing from the bundle\n";
      break;
    }
  }

  if (!reported) {
    out << "result:      not compared (no fingerprint given)\n";
    return kMatch;
  }
  out << "reported:    " << reported->value_or("null") << "\n";
  if (*reported == chain.fingerprint) {
    out << "result:      MATCH: the chain of " << chain.count << " items ends at the reported fingerprint\n";
    return kMatch;
  }
  out << "result:      MISMATCH: the chain does not end at the reported fingerprint\n";
  if (reported->has_value()) {
    for (std::size_t i = 0; i + 1 < chain.fingerprintAfterItem.size(); ++i) {
      if (chain.fingerprintAfterItem[i] == **reported) {
        out << "note:        the chain passes the reported fingerprint after item " << i << " (seq " << bundle->items[i].seq
            << "); the items after it were not announced\n";
        break;
      }
    }
  }
  return kMismatch;
}

}  // namespace zelkin::review
