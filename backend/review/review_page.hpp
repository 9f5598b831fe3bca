// The verdict on a read bundle, and the page a person reviews it on: an HTML text made from the
// bundle, its recomputed chain and the verdict, with nothing read from disk or written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bundle.hpp"

namespace zelkin::review {

// What the recomputed chain says about the reported fingerprint.
struct Verdict {
  enum Kind { kNotCompared, kMatch, kMismatch };
  Kind kind = kNotCompared;
  // On a mismatch: the first item the chain does not vouch for; none when the bundle is empty.
  std::optional<std::size_t> untrustedFrom;
  // On a mismatch: the last item after which the chain passes the reported fingerprint (the
  // items after it were never announced).
  std::optional<std::size_t> passedAfter;
};

// `reported` is absent when no fingerprint was given, and holds none for a reported "null".
Verdict judge(const Bundle& bundle, const ChainResult& chain, const std::optional<std::optional<std::string>>& reported);

// The file name an included picture is written under: from its numbers only, so nothing in the
// bundle can steer where a file goes.
std::string pictureFileName(const Item& item);

// Width and height from a JPEG's start-of-frame segment, when the bytes hold one.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PictureSize> jpegSize(std::span<const std::uint8_t> bytes);

struct PageInput {
  const Bundle& bundle;
  const ChainResult& chain;
  std::optional<std::optional<std::string>> reported;
  Verdict verdict;
  std::uint64_t intervalMs = 2000;  // how often the laptop takes pictures
};

// A step between two items of one screen longer than this is a gap in the pictures. Pictures are
// taken at readings, which come about once a second, so a step may run up to a reading past the
// interval without anything missing.
std::uint64_t gapThresholdMs(std::uint64_t intervalMs);

// The whole page: index.html, with the included pictures beside it under pictureFileName.
std::string renderReviewPage(const PageInput& input);

// Text made safe for HTML text and quoted attribute values; control characters show as U+FFFD.
std::string escapeHtml(std::string_view text);

}  // namespace zelkin::review
