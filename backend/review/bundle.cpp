/*
 * Reads a dispute bundle from bytes in memory and recomputes its fingerprint chain. parseBundle
 * checks the magic line and limits how deeply the header nests. It parses the header with
 * nlohmann::json and turns each entry into an Item through readItem. It then requires the included
 * pictures to lie back to back and to fill exactly the bytes after the header. recomputeChain
 * walks the items in order, hashing the previous chain value with each picture's SHA-256 (or a
 * left-out item's stated digest) and, in timed bundles, the item's time. parseFingerprint and
 * toHex give reported and computed fingerprints one lower-case hex form, so they compare as plain
 * strings.
 */
#include "bundle.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zelkin::review {
namespace {

constexpr std::string_view kMagic = "ZISNAP1\n";
// The header is an object holding a list of flat objects; anything nested much deeper is
// not a bundle, and refusing it early keeps the JSON reader's work small.
constexpr int kMaxDepth = 8;

using json = nlohmann::json;

void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when no random source exists, which hashing does not need.
    if (sodium_init() < 0) return;
  });
}

std::string describe(std::size_t index, std::string_view what) {
  return "item " + std::to_string(index) + ": " + std::string(what);
}

// Nesting depth of a JSON text, counting only brackets outside strings.
bool nestsTooDeep(std::string_view text) {
  // Quotes and escapes are tracked so that brackets inside string values do not count: {"a":"[[["}
  // reaches depth 1 only.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// A whole number that is not negative; JSON floats (1.0, 1e3) and numbers past 64 bits are not.
std::optional<std::uint64_t> wholeNumber(const json& value) {
  // nlohmann::json keeps non-negative integers as unsigned and negative ones as signed. Literals
  // such as 1.0 or 1e3, and integers above 2^64−1, are stored as floating point, so they fall
  // through to nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Digest> digestFromHex(std::string_view hex) {
  Digest out{};
  // Two characters per digest byte, 64 in all, in either case: "0A" gives byte 0*16+10 = 10.
  if (hex.size() != out.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Expected<Item> readItem(const json& entry, std::size_t index) {
  using Result = Expected<Item>;
  if (!entry.is_object()) return Result::failure(describe(index, "is not an object"));
  Item item;
  struct Field {
    const char* name;
    std::uint64_t* target;
  };
  // Each name is paired with the Item member it fills, so one loop checks presence and
  // whole-number form for all five in this order; a missing "seq" is reported before "t" is looked
  // at.
  for (const Field& field : {Field{"seq", &item.seq}, Field{"t", &item.t}, Field{"screen", &item.screen},
                             Field{"offset", &item.offset}, Field{"length", &item.length}}) {
    auto found = entry.find(field.name);
    if (found == entry.end()) return Result::failure(describe(index, std::string("has no \"") + field.name + "\""));
    auto number = wholeNumber(*found);
    if (!number) return Result::failure(describe(index, std::string("\"") + field.name + "\" is not a whole number"));
    *field.target = *number;
  }
  if (auto found = entry.find("leftOut"); found != entry.end()) {
    if (!found->is_boolean() || !found->get<bool>()) return Result::failure(describe(index, "\"leftOut\" must be true when present"));
    item.leftOut = true;
  }
  auto sha = entry.find("sha256");
  // A left-out item carries its digest instead of bytes, so it needs a valid sha256 and length 0.
  // An included item must not carry one, because its digest comes from its bytes.
  if (item.leftOut) {
    if (sha == entry.end() || !sha->is_string()) return Result::failure(describe(index, "is left out but has no \"sha256\""));
    auto digest = digestFromHex(sha->get_ref<const std::string&>());
    if (!digest) return Result::failure(describe(index, "\"sha256\" is not 64 hexadecimal characters"));
    item.sha256 = *digest;
    if (item.length != 0) return Result::failure(describe(index, "is left out but has a length"));
  } else if (sha != entry.end()) {
    return Result::failure(describe(index, "is included but also has a \"sha256\""));
  }
  return item;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  ensureSodium();
  Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: byte 171 gives 'a' (171 >> 4 = 10), then 'b' (171 & 15 = 11).
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Expected<Bundle> parseBundle(std::span<const std::uint8_t> file) {
  using Result = Expected<Bundle>;
  auto text = [&](std::size_t from, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(file.data()) + from, size);
  };

  if (file.size() < kMagic.size() || text(0, kMagic.size()) != kMagic) {
    return Result::failure("not a dispute bundle: it does not begin with \"ZISNAP1\" and a line feed");
  }
  const auto headerStart = file.begin() + static_cast<std::ptrdiff_t>(kMagic.size());
  const auto lineEnd = std::find(headerStart, file.end(), std::uint8_t{'\n'});
  if (lineEnd == file.end()) return Result::failure("truncated: the header line does not end");
  const std::size_t headerSize = static_cast<std::size_t>(lineEnd - headerStart);
  const std::string_view headerText = text(kMagic.size(), headerSize);

  // The depth scan runs before json::parse, so input like 100000 opening brackets is refused at
  // the ninth one without the parser descending into it. With exceptions off, parse reports
  // failure through is_discarded.
  if (nestsTooDeep(headerText)) return Result::failure("the header is not a bundle header (nested too deeply)");
  const json header = json::parse(headerText, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded()) return Result::failure("the header line is not valid JSON");
  if (!header.is_object()) return Result::failure("the header is not a JSON object");

  Bundle bundle;
  if (auto v = header.find("v"); v != header.end()) {
    // Only the whole number 2 passes; "2", 2.0 and 1 all fail. An absent "v" leaves timed false,
    // so times stay out of the chain.
    if (wholeNumber(*v) != std::optional<std::uint64_t>(2)) {
      return Result::failure("unknown bundle version " + v->dump() + " (this tool reads version 2 and bundles without a version)");
    }
    bundle.timed = true;
  }
  for (auto [key, target] : {std::pair{"zelkInId", &bundle.zelkInId}, std::pair{"linkId", &bundle.linkId}}) {
    auto found = header.find(key);
    if (found == header.end() || !found->is_string()) return Result::failure(std::string("the header has no text \"") + key + "\"");
    *target = found->get<std::string>();
  }
  auto items = header.find("items");
  if (items == header.end() || !items->is_array()) return Result::failure("the header has no \"items\" list");

  // The data starts after the magic, the header and its line feed; a 40-byte header puts it at
  // file offset 8 + 40 + 1 = 49. lineEnd lies inside the file, so this stays in range.
  bundle.data = file.subspan(kMagic.size() + headerSize + 1);
  std::uint64_t running = 0;
  bundle.items.reserve(items->size());  // bounded by the header's real size, not by a number in it
  // Offsets are relative to data and must be packed in header order: each equals the sum of the
  // earlier lengths. Lengths 9, 0 (left out) and 9 need offsets 0, 9 and 9 and a data size of 18.
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = readItem((*items)[i], i);
    if (!item) return Result::failure(item.error());
    if (!bundle.items.empty() && item->seq <= bundle.items.back().seq) {
      return Result::failure(describe(i, "is out of order (seq " + std::to_string(item->seq) + " after " +
                                             std::to_string(bundle.items.back().seq) + ")"));
    }
    if (item->offset != running) {
      return Result::failure(describe(i, "starts at offset " + std::to_string(item->offset) + " but the previous pictures end at " +
                                             std::to_string(running)));
    }
    // running never exceeds data.size(), because each accepted length was at most what remained,
    // so this cannot wrap. Comparing the length with remaining, rather than offset + length with
    // the size, also copes with a length of 2^64−1.
    const std::uint64_t remaining = bundle.data.size() - running;
    if (item->length > remaining) {
      return Result::failure(describe(i, "needs " + std::to_string(item->length) + " bytes but only " + std::to_string(remaining) +
                                             " are left in the file (truncated?)"));
    }
    running += item->length;
    bundle.items.push_back(item.value());
  }
  if (running != bundle.data.size()) {
    return Result::failure(std::to_string(bundle.data.size() - running) + " bytes follow the last picture");
  }
  return bundle;
}

// The chain starts from 32 zero bytes. Each step hashes the previous value (bytes 0–31), the
// item's digest (32–63) and, when timed, its time (64–71). Changing any picture, digest or time,
// or the order of items, therefore changes every later value.
ChainResult recomputeChain(const Bundle& bundle) {
  ChainResult result;
  Digest h{};
  std::array<std::uint8_t, 72> message{};
  for (const Item& item : bundle.items) {
    const Digest d = item.leftOut ? item.sha256 : sha256(bundle.picture(item));
    std::copy(h.begin(), h.end(), message.begin());
    std::copy(d.begin(), d.end(), message.begin() + 32);
    std::size_t size = 64;
    if (bundle.timed) {
      // Big-endian: i = 0 takes the top byte (shift 56) and i = 7 the lowest, so t = 1000 puts
      // 0x03 in byte 70 and 0xE8 in byte 71.
      for (int i = 0; i < 8; ++i) message[64 + i] = static_cast<std::uint8_t>(item.t >> (56 - 8 * i));
      size = 72;
    }
    h = sha256(std::span(message.data(), size));
    result.fingerprintAfterItem.push_back(toHex(h));
  }
  result.count = bundle.items.size();
  if (result.count > 0) result.fingerprint = result.fingerprintAfterItem.back();
  return result;
}

Expected<std::optional<std::string>> parseFingerprint(std::string_view text) {
  using Result = Expected<std::optional<std::string>>;
  // Only lower-case "null" means no snapshots. Any other text must decode as a digest, and
  // re-encoding it through toHex turns upper case into the lower case that recomputeChain
  // produces.
  if (text == "null") return std::optional<std::string>();
  auto digest = digestFromHex(text);
  if (!digest) return Result::failure("a fingerprint is 64 hexadecimal characters (or \"null\" for no snapshots)");
  return std::optional<std::string>(toHex(*digest));
}

}  // namespace zelkin::review
