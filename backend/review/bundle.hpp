// Reading and checking a dispute bundle: the "ZISNAP1" line, one header line of JSON, then the
// bytes of the included pictures. Everything here works on bytes in memory and never trusts a
// number from the header before checking it against the data that is really there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelkin::review {

using Digest = std::array<std::uint8_t, 32>;

// A value or the text of what went wrong.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Expected failure(std::string message) { return Expected(Failure{std::move(message)}); }

  explicit operator bool() const { return std::holds_alternative<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<Failure>(state_).message; }

 private:
  struct Failure {
    std::string message;
  };
  explicit Expected(Failure f) : state_(std::move(f)) {}
  std::variant<T, Failure> state_;
};

struct Item {
  std::uint64_t seq = 0;
  std::uint64_t t = 0;
  std::uint64_t screen = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool leftOut = false;
  Digest sha256{};  // only for left-out items
};

struct Bundle {
  bool timed = false;  // header "v": 2, the chain folds in each item's time
  std::string zelkInId;
  std::string linkId;
  std::vector<Item> items;
  std::span<const std::uint8_t> data;  // a view into the bytes given to parseBundle

  // The bytes of an included item; offsets were checked when the bundle was read.
  std::span<const std::uint8_t> picture(const Item& item) const { return data.subspan(item.offset, item.length); }
};

// Reads a whole bundle file. The returned bundle points into `file`, which must outlive it.
Expected<Bundle> parseBundle(std::span<const std::uint8_t> file);

struct ChainResult {
  std::size_t count = 0;
  std::optional<std::string> fingerprint;           // none for an empty chain
  std::vector<std::string> fingerprintAfterItem;    // the chain's value after each item
};

// Recomputes the chain: each included picture's digest or a left-out item's sha256, with the
// item's time as 8 big-endian bytes when the bundle is timed.
ChainResult recomputeChain(const Bundle& bundle);

// A reported fingerprint: 64 hex characters (either case) or "null" for an empty chain.
// Gives the lower-case form, or an empty optional inside for "null".
Expected<std::optional<std::string>> parseFingerprint(std::string_view text);

Digest sha256(std::span<const std::uint8_t> bytes);
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace zelkin::review
