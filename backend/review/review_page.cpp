/*
 * Builds a self-contained HTML review page for a bundle and decides the verdict it shows. judge
 * compares the reported fingerprint with the recomputed chain; on a mismatch it finds the last
 * item after which the chain passed the reported value. renderReviewPage turns the bundle, chain,
 * verdict and interval into one string: a verdict header, a list of facts, and one timeline per
 * screen. Its picture links use the names from pictureFileName, so the pictures must sit beside
 * the page under those names. The inline style and script are allowed by their SHA-256 digests in
 * a content security policy.
 */
#include "review_page.hpp"

#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <string_view>

namespace zelkin::review {
namespace {

// The page's only style and script; the content security policy allows exactly these by digest.
constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light; --ok: #17643a; --bad: #a3161b; --muted: #5b5f66; --line: #d8dbe0; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1d2127; background: #f6f7f9; }
main { max-width: 80rem; margin: 0 auto; padding: 0.75rem; }
h1 { font-size: 1.4rem; margin: 0 0 0.4rem; }
h2 { font-size: 1.15rem; margin: 1.2rem 0 0.3rem; }
code, .id { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; font-size: 0.85em; overflow-wrap: anywhere; }
.verdict { border-radius: 0.5rem; padding: 0.8rem 1rem; color: #fff; }
.verdict p { margin: 0.3rem 0 0; }
.verdict a { color: inherit; }
.verdict.match { background: var(--ok); }
.verdict.mismatch { background: var(--bad); }
.verdict.unchecked { background: #3d4652; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 0.2rem 0.8rem; margin: 0.8rem 0; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; min-width: 0; }
.local, .note { color: var(--muted); }
.note .local:not(:empty)::before, dd .local:not(:empty)::before { content: " (your time: "; }
.note .local:not(:empty)::after, dd .local:not(:empty)::after { content: ")"; }
.timeline { list-style: none; padding: 0; margin: 0.5rem 0; display: grid; gap: 0.5rem;
  grid-template-columns: repeat(auto-fill, minmax(9.5rem, 1fr)); }
.item { background: #fff; border: 1px solid var(--line); border-radius: 0.4rem; padding: 0.3rem; min-width: 0; }
.item img { display: block; width: 100%; height: auto; background: #e4e6ea; }
.item a { display: block; }
.item p { margin: 0.25rem 0 0; font-size: 0.8rem; overflow-wrap: anywhere; }
.item .local { display: block; }
.hole { aspect-ratio: 16 / 10; display: flex; flex-direction: column; justify-content: center; gap: 0.2rem;
  padding: 0.3rem; background: repeating-linear-gradient(45deg, #eef0f3, #eef0f3 6px, #e3e6ea 6px, #e3e6ea 12px); }
.hole strong { font-size: 0.95rem; }
.hole code { font-size: 0.62rem; word-break: break-all; }
.unproved { border: 2px solid var(--bad); }
.unproved .flag { color: var(--bad); font-weight: 600; }
.gap { grid-column: 1 / -1; text-align: center; color: #6b4e00; background: #fff4cf; border: 1px dashed #c9a227;
  border-radius: 0.4rem; padding: 0.25rem; font-size: 0.85rem; }
dialog { border: 0; padding: 0.5rem; max-width: 96vw; max-height: 96vh; background: #111; color: #eee; }
dialog::backdrop { background: rgba(0, 0, 0, 0.75); }
dialog img { display: block; width: min(92vw, 1280px); height: auto; max-height: 80vh; object-fit: contain; margin: 0 auto; }
dialog p { margin: 0.4rem 0 0; font-size: 0.85rem; }
dialog button { margin-top: 0.4rem; font: inherit; padding: 0.3rem 0.9rem; }
@media (max-width: 30rem) { dl.facts { grid-template-columns: 1fr; } dl.facts dd { margin-bottom: 0.3rem; } }
)CSS";

// The script puts each reviewer's local time into the empty local span after every time element
// that has data-ms. Where the Intl options are refused, it falls back to the Date's own text, and
// it writes the time zone name into the zone span. Picture links open in a modal dialog with
// previous and next steps among the links of the same timeline. Clicks with a modifier key or
// another button keep the browser's default.
constexpr std::string_view kScript = R"JS(
"use strict";
(function () {
  var format;
  try {
    format = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit",
      minute: "2-digit", second: "2-digit", fractionalSecondDigits: 3, timeZoneName: "short" });
  } catch (e) {
    format = { format: function (d) { return d.toString(); } };
  }
  var times = document.querySelectorAll("time[data-ms]");
  for (var i = 0; i < times.length; i++) {
    var local = times[i].nextElementSibling;
    if (local && local.classList.contains("local")) local.textContent = format.format(new Date(Number(times[i].dataset.ms)));
  }
  var zone = document.getElementById("zone");
  try { if (zone) zone.textContent = Intl.DateTimeFormat().resolvedOptions().timeZone || ""; } catch (e) {}

  var viewer = document.getElementById("viewer");
  var picture = document.getElementById("viewer-picture");
  var caption = document.getElementById("viewer-caption");
  var shown = null;
  function show(link) {
    shown = link;
    picture.src = link.getAttribute("href");
    picture.alt = link.firstElementChild ? link.firstElementChild.alt : "";
    var text = link.parentNode.querySelector("p");
    caption.textContent = text ? text.innerText.split("\n").filter(Boolean).join(" · ") : "";
    if (!viewer.open) viewer.showModal();
  }
  function step(by) {
    if (!shown) return;
    var links = Array.prototype.slice.call(shown.closest("ol").querySelectorAll("a.picture"));
    var next = links[links.indexOf(shown) + by];
    if (next) show(next);
  }
  document.addEventListener("click", function (event) {
    var link = event.target.closest && event.target.closest("a.picture");
    if (link && !event.ctrlKey && !event.metaKey && !event.shiftKey && event.button === 0) {
      event.preventDefault();
      show(link);
    }
  });
  document.getElementById("viewer-close").addEventListener("click", function () { viewer.close(); });
  document.getElementById("viewer-previous").addEventListener("click", function () { step(-1); });
  document.getElementById("viewer-next").addEventListener("click", function () { step(1); });
  viewer.addEventListener("click", function (event) { if (event.target === viewer) viewer.close(); });
  viewer.addEventListener("keydown", function (event) {
    if (event.key === "ArrowLeft") step(-1);
    else if (event.key === "ArrowRight") step(1);
  });
  viewer.addEventListener("close", function () { picture.removeAttribute("src"); shown = null; });
})();
)JS";

// 'sha256-<base64>' of a text, as a content security policy names an inline style or script.
std::string policyDigest(std::string_view text) {
  // Digests the exact bytes placed between the tags. The page inserts kStyle and kScript
  // unchanged, so an edit to either text is matched by the digest computed at render time.
  const Digest d = sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // 32 is the SHA-256 digest length; the encoded-length macro also counts the terminating zero
  // that sodium_bin2base64 writes.
  char base64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, d.data(), d.size(), sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// A moment a browser's Date can take and a calendar can show: 1970 to 9999.
constexpr std::uint64_t kLastShownMs = 253402300799999ULL;

// Gives fixed-width text: year-month-day hour:minute:second.milliseconds UTC, 27 characters. The
// milliseconds come from ms % 1000, so 1500 ms ends in :01.500. Times past kLastShownMs, or ones
// gmtime_r cannot split, give the raw number with a note instead.
std::string utcText(std::uint64_t ms) {
  if (ms > kLastShownMs) return std::to_string(ms) + " ms (not a date)";
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return std::to_string(ms) + " ms (not a date)";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03u UTC", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<unsigned>(ms % 1000));
  return text;
}

std::string isoText(std::uint64_t ms) {
  std::string text = utcText(ms);
  // Both callers pass only ms <= kLastShownMs, so the text is fixed-width. Position 10 is the
  // space before the hour, and the first 23 characters end at the milliseconds. This gives the ISO
  // form with T and Z that datetime attributes expect.
  text[10] = 'T';
  return text.substr(0, 23) + "Z";
}

// A time as the page shows it: UTC, then the reviewer's own time, which the script fills in.
std::string timeHtml(std::uint64_t ms) {
  // Times past the limit get no time element, so the script never turns them into a Date.
  if (ms > kLastShownMs) return "<span>" + utcText(ms) + "</span>";
  return "<time datetime=\"" + isoText(ms) + "\" data-ms=\"" + std::to_string(ms) + "\">" + utcText(ms) +
         "</time><span class=\"local\"></span>";
}

// Picks the unit by size and truncates the lower unit instead of rounding: 45000 ms gives 45.0 s,
// 90500 ms gives 1 min 30 s, and 3725000 ms gives 1 h 2 min.
std::string durationText(std::uint64_t ms) {
  char text[64];
  if (ms < 60'000) std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  else if (ms < 3'600'000) std::snprintf(text, sizeof text, "%llu min %llu s", static_cast<unsigned long long>(ms / 60'000),
                                         static_cast<unsigned long long>(ms % 60'000 / 1000));
  else std::snprintf(text, sizeof text, "%llu h %llu min", static_cast<unsigned long long>(ms / 3'600'000),
                     static_cast<unsigned long long>(ms % 3'600'000 / 60'000));
  return text;
}

// Only exactly 1 takes the singular; 0 takes the plural.
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Links to the list entry whose id, item-<index>, renderReviewPage assigns. The index is the
// position in the bundle, not the seq.
std::string itemName(const Bundle& bundle, std::size_t index) {
  const Item& item = bundle.items[index];
  return "<a href=\"#item-" + std::to_string(index) + "\">item " + std::to_string(index) + "</a> (seq " +
         std::to_string(item.seq) + ", screen " + std::to_string(item.screen) + ", " + utcText(item.t) + ")";
}

// kind becomes the verdict header's class (match, mismatch or unchecked), which picks its colour
// in kStyle.
struct VerdictText {
  const char* kind;
  std::string headline;
  std::string explanation;
};

VerdictText verdictText(const PageInput& in) {
  const Bundle& bundle = in.bundle;
  const std::string computed = in.chain.fingerprint ? "<code>" + *in.chain.fingerprint + "</code>" : "no fingerprint (no items)";
  switch (in.verdict.kind) {
    case Verdict::kNotCompared:
      return {"unchecked", "Not checked: no reported fingerprint was given",
              "Nothing here is proved yet. The chain recomputed from this bundle ends at " + computed +
                  "; compare it with the fingerprint the laptop reported, or run the review again with that fingerprint."};
    case Verdict::kMatch:
      if (bundle.items.empty()) {
        return {"match", "Matches the reported fingerprint",
                "The laptop reported no snapshots, and this bundle holds none."};
      }
      return {"match", "Matches the reported fingerprint",
              "The chain recomputed from this bundle ends at the reported fingerprint " + computed + ": all " +
                  plural(bundle.items.size(), "item", "items") +
                  " below, pictures and left-out digests alike, are the ones the laptop announced, in this order" +
                  (bundle.timed ? " and at these times." : ".")};
    case Verdict::kMismatch:
      break;
  }
  // An outer empty value means no fingerprint was given; an inner empty value means the laptop
  // reported null.
  const std::string reported =
      in.reported && in.reported->has_value() ? "<code>" + **in.reported + "</code>" : "no snapshots (null)";
  std::string explanation = "The chain recomputed from this bundle ends at " + computed + ", but the laptop reported " + reported + ". ";
  // As judge sets it, untrustedFrom is empty on a mismatch only when the bundle has no items.
  if (!in.verdict.untrustedFrom) {
    explanation += "The pictures the laptop announced are not in this bundle.";
  } else if (in.verdict.passedAfter) {
    explanation += "The chain passes the reported fingerprint after " + itemName(bundle, *in.verdict.passedAfter) +
                   ", so the items up to there are the ones announced; from " + itemName(bundle, *in.verdict.untrustedFrom) +
                   " on the items cannot be trusted: the laptop never announced them.";
  } else {
    // Reached when null was reported, or when no intermediate fingerprint equals the report.
    // untrustedFrom is 0, so every item is flagged.
    explanation += "The bundle cannot be trusted from " + itemName(bundle, *in.verdict.untrustedFrom) +
                   " on: no item in it is proved to be one the laptop announced.";
  }
  return {"mismatch", "Does not match the reported fingerprint", explanation};
}

// Bundle indexes of one screen, in bundle order, with its counts of included and left-out items.
struct ScreenItems {
  std::vector<std::size_t> indexes;
  std::size_t pictures = 0;
  std::size_t leftOut = 0;
};

}  // namespace

// Returns the verdict untouched when nothing was reported. The match test compares the optionals
// themselves, so a null report matches only a chain with no fingerprint. On a mismatch the search
// runs from the last item backwards, so if a fingerprint occurs after several items, the latest
// one wins; the i-- > 0 form also stops at once for zero items. With a null report or no hit,
// trust ends at item 0.
Verdict judge(const Bundle& bundle, const ChainResult& chain, const std::optional<std::optional<std::string>>& reported) {
  Verdict verdict;
  if (!reported) return verdict;
  if (*reported == chain.fingerprint) {
    verdict.kind = Verdict::kMatch;
    return verdict;
  }
  verdict.kind = Verdict::kMismatch;
  if (bundle.items.empty()) return verdict;
  verdict.untrustedFrom = 0;
  if (reported->has_value()) {
    for (std::size_t i = chain.fingerprintAfterItem.size(); i-- > 0;) {
      if (chain.fingerprintAfterItem[i] == **reported) {
        verdict.passedAfter = i;
        verdict.untrustedFrom = i + 1;
        break;
      }
    }
  }
  return verdict;
}

// Zero-pads seq to six digits so names sort in sequence order; seq 42 gives 000042, and larger
// numbers just grow longer. Next comes the ISO time with colons turned into hyphens, since some
// file systems refuse colons, then the screen number. Times past kLastShownMs appear as the raw
// millisecond count.
std::string pictureFileName(const Item& item) {
  char seq[24];
  std::snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(item.seq));
  std::string time = item.t <= kLastShownMs ? isoText(item.t) : std::to_string(item.t);
  for (char& c : time) {
    if (c == ':') c = '-';
  }
  return std::string(seq) + "_" + time + "_screen" + std::to_string(item.screen) + ".jpg";
}

// Walks JPEG markers after the FF D8 start bytes until the first frame header and reads its size.
// Anything unexpected gives nullopt, and renderReviewPage then falls back to 640 by 400.
std::optional<PictureSize> jpegSize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xff || bytes[1] != 0xd8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xff) return std::nullopt;
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    // The big-endian length counts its own two bytes but not the marker, so the next segment
    // starts 2 + length later. The length must fit within the bytes left after the marker.
    const std::size_t length = static_cast<std::size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    if (length < 2 || length > bytes.size() - at - 2) return std::nullopt;
    // C0 to CF are start-of-frame markers, except C4, C8 and CC, which mark other segments.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // The frame header holds precision at at+4, height at at+5..6 and width at at+7..8. A length
      // of at least 7 keeps all of these inside the span. For example, bytes 01 E0 02 80 give
      // height 480 and width 640.
      if (length < 7) return std::nullopt;
      PictureSize size{static_cast<std::uint32_t>(bytes[at + 7]) << 8 | bytes[at + 8],
                       static_cast<std::uint32_t>(bytes[at + 5]) << 8 | bytes[at + 6]};
      if (size.width == 0 || size.height == 0) return std::nullopt;
      return size;
    }
    if (marker == 0xda) return std::nullopt;  // the picture data began before any frame header
    at += 2 + length;
  }
  return std::nullopt;
}

// Allows one second of slack: with a 5000 ms interval, a gap is drawn only when neighbours are
// more than 6000 ms apart.
std::uint64_t gapThresholdMs(std::uint64_t intervalMs) { return intervalMs + 1000; }

// Escapes the five characters that matter in text and in quoted attributes. Control characters
// other than tab and newline, and DEL, become the UTF-8 bytes of U+FFFD. Bytes 0x80 and above pass
// through, so multi-byte UTF-8 stays intact.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // The cast keeps bytes 0x80 and above from counting as controls where char is signed.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f) out += "\xef\xbf\xbd";
        else out += c;
    }
  }
  return out;
}

// Builds the whole page as one string and writes no files. Sections follow screen-number order
// because screens is a std::map, and items keep bundle order within each screen. Items at or after
// verdict.untrustedFrom are marked not proved; without it, the default of items.size() marks none.
std::string renderReviewPage(const PageInput& in) {
  const Bundle& bundle = in.bundle;
  const VerdictText verdict = verdictText(in);

  std::map<std::uint64_t, ScreenItems> screens;
  std::size_t leftOut = 0;
  for (std::size_t i = 0; i < bundle.items.size(); ++i) {
    ScreenItems& screen = screens[bundle.items[i].screen];
    screen.indexes.push_back(i);
    (bundle.items[i].leftOut ? screen.leftOut : screen.pictures) += 1;
    leftOut += bundle.items[i].leftOut ? 1 : 0;
  }
  const std::size_t untrustedFrom = in.verdict.untrustedFrom.value_or(bundle.items.size());

  std::string html;
  html.reserve(4096 + bundle.items.size() * 600);
  // Forbids everything by default, then allows only images from the page's own origin and the
  // style and script with matching digests. Base and form targets are disabled.
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; style-src " +
          policyDigest(kStyle) + "; script-src " + policyDigest(kScript) +
          "; base-uri 'none'; form-action 'none'\">\n"
          "<meta name=\"referrer\" content=\"no-referrer\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>Dispute review: zelk in " +
          escapeHtml(bundle.zelkInId) + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n";

  html += "<header class=\"verdict " + std::string(verdict.kind) + "\" id=\"verdict\">\n<h1>" + verdict.headline +
          "</h1>\n<p>" + verdict.explanation + "</p>\n</header>\n";

  html += "<dl class=\"facts\">\n";
  html += "<dt>Zelk in</dt><dd><bdi class=\"id\" id=\"zelk-in-id\">" + escapeHtml(bundle.zelkInId) + "</bdi></dd>\n";
  html += "<dt>Link</dt><dd><bdi class=\"id\" id=\"link-id\">" + escapeHtml(bundle.linkId) + "</bdi></dd>\n";
  html += "<dt>Items</dt><dd id=\"item-count\">" + std::to_string(bundle.items.size()) + " (" +
          std::to_string(bundle.items.size() - leftOut) + " pictures included, " + std::to_string(leftOut) +
          " left out)</dd>\n";
  if (!bundle.items.empty()) {
    html += "<dt>First</dt><dd>" + timeHtml(bundle.items.front().t) + "</dd>\n";
    html += "<dt>Last</dt><dd>" + timeHtml(bundle.items.back().t) + "</dd>\n";
  }
  html += std::string("<dt>Clock</dt><dd>") +
          (bundle.timed ? "the backend’s; the times are part of the chain (bundle version 2)"
                        : "the laptop’s; the times are not part of the chain (bundle without a version)") +
          "; your own time zone: <span id=\"zone\"></span></dd>\n";
  html += "<dt>Screens</dt><dd>";
  if (screens.empty()) html += "none";
  for (auto it = screens.begin(); it != screens.end(); ++it) {
    if (it != screens.begin()) html += "; ";
    html += "<a href=\"#screen-" + std::to_string(it->first) + "\">screen " + std::to_string(it->first) + "</a>: " +
            plural(it->second.pictures, "picture", "pictures") + ", " + std::to_string(it->second.leftOut) + " left out";
  }
  html += "</dd>\n";
  html += "<dt>Computed fingerprint</dt><dd><code>" + in.chain.fingerprint.value_or("none (no items)") + "</code></dd>\n";
  // Not given, null, or the reported fingerprint itself are shown as three distinct texts.
  html += "<dt>Reported fingerprint</dt><dd>" +
          (!in.reported ? std::string("not given")
                        : "<code>" + (in.reported->has_value() ? **in.reported : std::string("null")) + "</code>") +
          "</dd>\n";
  html += "</dl>\n";

  if (bundle.items.empty()) html += "<p class=\"note\">This bundle holds no items.</p>\n";

  const std::uint64_t threshold = gapThresholdMs(in.intervalMs);
  for (const auto& [screenNumber, screen] : screens) {
    const std::string screenText = std::to_string(screenNumber);
    const Item& first = bundle.items[screen.indexes.front()];
    const Item& last = bundle.items[screen.indexes.back()];
    html += "<section class=\"screen\" id=\"screen-" + screenText + "\">\n<h2>Screen " + screenText + "</h2>\n";
    html += "<p class=\"note\">" + plural(screen.pictures, "picture", "pictures") + ", " + std::to_string(screen.leftOut) +
            " left out; first " + timeHtml(first.t) + ", last " + timeHtml(last.t) + "</p>\n<ol class=\"timeline\">\n";
    const Item* previous = nullptr;
    for (std::size_t index : screen.indexes) {
      const Item& item = bundle.items[index];
      // Compares neighbours on the same screen. The t > previous->t test keeps the unsigned
      // subtraction from wrapping, so repeated or backward times never show a gap.
      if (previous && item.t > previous->t && item.t - previous->t > threshold) {
        html += "<li class=\"gap\">No picture for " + durationText(item.t - previous->t) + " (pictures come every " +
                durationText(in.intervalMs) + ")</li>\n";
      }
      previous = &item;
      // Indexes are positions in the whole bundle, so trust is cut at the same item across all
      // screens.
      const bool unproved = index >= untrustedFrom;
      html += "<li class=\"item" + std::string(item.leftOut ? " left-out" : "") + (unproved ? " unproved" : "") +
              "\" id=\"item-" + std::to_string(index) + "\">";
      if (item.leftOut) {
        html += "<div class=\"hole\"><strong>left out</strong><code>" + toHex(item.sha256) + "</code></div>";
      } else {
        // Width and height from the JPEG header let the layout reserve space before lazy loading
        // finishes.
        const auto size = jpegSize(bundle.picture(item)).value_or(PictureSize{640, 400});
        // The same name the picture files are written under, escaped for the attribute.
        const std::string name = escapeHtml(pictureFileName(item));
        html += "<a class=\"picture\" href=\"" + name + "\"><img src=\"" + name + "\" loading=\"lazy\" decoding=\"async\" width=\"" +
                std::to_string(size.width) + "\" height=\"" + std::to_string(size.height) + "\" alt=\"Screen " + screenText +
                " at " + utcText(item.t) + "\"></a>";
      }
      html += "<p>seq " + std::to_string(item.seq) + (unproved ? " <span class=\"flag\">not proved</span>" : "") + "<br>" +
              timeHtml(item.t) + "</p></li>\n";
    }
    html += "</ol>\n</section>\n";
  }

  // The dialog and its buttons carry the ids the script looks up; the script comes after them, so
  // they exist when it runs.
  html += "</main>\n<dialog id=\"viewer\"><img id=\"viewer-picture\" alt=\"\"><p id=\"viewer-caption\"></p>"
          "<button type=\"button\" id=\"viewer-previous\">Previous</button> "
          "<button type=\"button\" id=\"viewer-next\">Next</button> "
          "<button type=\"button\" id=\"viewer-close\">Close</button></dialog>\n";
  html += "<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace zelkin::review
