#include "addresses.hpp"

#include "bounded_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>

namespace zelkin::probe {

namespace {

// An answer is a flat list of windows; anything bigger or deeper is not one.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxWindows = 1000;
constexpr std::size_t kMaxText = 16 * 1024;
constexpr std::size_t kMaxBrowserApps = 200;

bool short_text(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() <= kMaxText;
}

std::optional<AddressRow> parse_row(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  for (const char* key : {"app", "title", "url", "source", "why"}) {
    if (!item.contains(key) || !short_text(item[key])) return std::nullopt;
  }
  AddressRow row{item["app"], item["title"], item["url"], item["source"], item["why"], std::nullopt};
  if (row.source != "browser" && row.source != "ocr" && row.source != "none") return std::nullopt;
  if (item.contains("readAgoMs") && !item["readAgoMs"].is_null()) {
    const auto& ago = item["readAgoMs"];
    if (!ago.is_number() || !std::isfinite(ago.get<double>()) || ago.get<double>() < 0) return std::nullopt;
    row.read_ago_ms = ago.get<double>();
  }
  return row;
}

// Characters (code points) of UTF-8 text: what a terminal's column count follows closely enough.
std::size_t columns(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most `width` characters, cut at a character boundary and marked with "…".
std::string fit(const std::string& text, std::size_t width) {
  if (columns(text) <= width) return text;
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++kept > width - 1) break;
    ++at;
  }
  return text.substr(0, at) + "…";
}

std::string pad(const std::string& text, std::size_t width) {
  const std::size_t used = columns(text);
  return text + std::string(used < width ? width - used : 0, ' ');
}

std::string from_text(const AddressRow& row) {
  if (row.source == "browser") return "accessibility bus";
  if (row.source == "ocr") {
    if (!row.read_ago_ms) return "OCR";
    return "OCR, read " + std::to_string(static_cast<long long>(std::llround(*row.read_ago_ms / 1000.0))) + " s ago";
  }
  if (row.why == "no title") return "none: the window has no title, so its address bar is not read";
  if (row.why == "not read yet") return "none: not read yet (one window at a time, each at most every 5 s)";
  if (row.why == "reading now") return "none yet: its address bar is being read";
  if (row.why == "no picture") return "none: no picture of the window (is it minimised?)";
  if (row.why == "no address in the text") return "none: OCR found no address in the window's top strip";
  if (row.why == "reading failed") return "none: OCR failed (the program's console says why)";
  if (row.why.empty()) return "none";
  return "none: " + row.why;
}

std::string heading(const AddressesView& view) {
  const std::string bus_now = "What the accessibility bus gives now:\n";
  switch (view.origin) {
    case ViewOrigin::program:
      if (view.reading) return "Zelk In for laptop is running. Browser windows in its latest reading of this computer:\n";
      return "Zelk In for laptop is running, but it reads this computer only while a zelk in runs, so it has no\n"
             "addresses now (addresses read by OCR are known only then).\n" + bus_now;
    case ViewOrigin::not_running:
      return "Zelk In for laptop is not running, so no addresses read by OCR are known (only the running\n"
             "program reads address bars by OCR).\n" + bus_now;
    case ViewOrigin::no_answer:
      return "Zelk In for laptop is running but did not answer (" + view.no_answer_reason + ").\n" + bus_now;
    case ViewOrigin::cannot_ask:
      return "zelkin-probe cannot ask the running program here (" + view.no_answer_reason +
             "); addresses read by OCR are known only to it.\n" + bus_now;
  }
  return bus_now;
}

const char* origin_name(ViewOrigin origin) {
  switch (origin) {
    case ViewOrigin::program: return "running";
    case ViewOrigin::not_running: return "not running";
    case ViewOrigin::no_answer: return "no answer";
    case ViewOrigin::cannot_ask: return "cannot ask";
  }
  return "";
}

}  // namespace

std::optional<AddressesView> parse_program_answer(std::string_view text, std::string& error) {
  if (text.size() > kMaxAnswerBytes) {
    error = "the answer is too long";
    return std::nullopt;
  }
  if (nests_deeper_than(text, kMaxDepth)) {
    error = "the answer is nested too deeply";
    return std::nullopt;
  }
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    error = "the answer is not a JSON object";
    return std::nullopt;
  }
  const auto reading = answer.find("reading");
  const auto windows = answer.find("windows");
  const auto apps = answer.find("browserApps");
  if (reading == answer.end() || !reading->is_boolean() || windows == answer.end() || !windows->is_array() ||
      windows->size() > kMaxWindows || apps == answer.end() || !apps->is_array() || apps->size() > kMaxBrowserApps) {
    error = "the answer lacks \"reading\", \"windows\" or \"browserApps\"";
    return std::nullopt;
  }
  AddressesView view;
  view.origin = ViewOrigin::program;
  view.reading = reading->get<bool>();
  for (const auto& app : *apps) {
    if (!short_text(app)) {
      error = "a browser program's name is not a short text";
      return std::nullopt;
    }
    view.browser_apps.push_back(app);
  }
  for (const auto& item : *windows) {
    auto row = parse_row(item);
    if (!row) {
      error = "a window of the answer is not well-formed";
      return std::nullopt;
    }
    view.windows.push_back(std::move(*row));
  }
  return view;
}

AddressesView addresses_from_reading(std::string_view reading_json, const std::function<bool(const std::string&)>& is_browser,
                                     ViewOrigin origin) {
  AddressesView view;
  view.origin = origin;
  const auto reading = nlohmann::json::parse(reading_json, nullptr, false);
  if (reading.is_discarded() || !reading.is_object() || !reading.contains("windows") || !reading["windows"].is_array())
    return view;
  for (const auto& window : reading["windows"]) {
    if (!window.is_object()) continue;
    const std::string app = window.value("app", "");
    const std::string url = window.value("url", "");
    if (url.empty() && !is_browser(app)) continue;
    AddressRow row{app, window.value("title", ""), url, url.empty() ? "none" : "browser", url.empty() ? kNotOnTheBus : "",
                   std::nullopt};
    view.windows.push_back(std::move(row));
  }
  return view;
}

std::string addresses_table(const AddressesView& view) {
  std::ostringstream out;
  out << heading(view) << "\n";
  if (view.windows.empty()) {
    out << "  No browser windows.\n";
    return out.str();
  }
  struct Line {
    std::string title, app, url, from;
  };
  std::vector<Line> lines{{"WINDOW", "PROGRAM", "ADDRESS", "FROM"}};
  for (const auto& row : view.windows) {
    lines.push_back({fit(row.title.empty() ? "(no title)" : row.title, 40), fit(row.app, 16),
                     fit(row.url.empty() ? "-" : row.url, 40), from_text(row)});
  }
  std::size_t title_width = 0, app_width = 0, url_width = 0;
  for (const auto& line : lines) {
    title_width = std::max(title_width, columns(line.title));
    app_width = std::max(app_width, columns(line.app));
    url_width = std::max(url_width, columns(line.url));
  }
  for (const auto& line : lines) {
    out << "  " << pad(line.title, title_width) << "  " << pad(line.app, app_width) << "  " << pad(line.url, url_width)
        << "  " << line.from << "\n";
  }
  if (!view.browser_apps.empty()) {
    out << "\nWindows of these programs count as browser windows even without an address:\n";
    std::string line = " ";
    for (std::size_t i = 0; i < view.browser_apps.size(); ++i) {
      const std::string item = " " + view.browser_apps[i] + (i + 1 < view.browser_apps.size() ? "," : "");
      if (line.size() > 1 && line.size() + item.size() > 96) {
        out << line << "\n";
        line = " ";
      }
      line += item;
    }
    out << line << "\n";
  }
  return out.str();
}

nlohmann::json addresses_json(const AddressesView& view) {
  nlohmann::json windows = nlohmann::json::array();
  for (const auto& row : view.windows) {
    windows.push_back({{"app", row.app},
                       {"title", row.title},
                       {"url", row.url},
                       {"source", row.source},
                       {"why", row.why},
                       {"readAgoMs", row.read_ago_ms ? nlohmann::json(*row.read_ago_ms) : nlohmann::json(nullptr)}});
  }
  nlohmann::json out = {{"program", origin_name(view.origin)},
                        {"reading", view.reading},
                        {"browserApps", view.browser_apps},
                        {"windows", std::move(windows)}};
  if (view.origin == ViewOrigin::no_answer || view.origin == ViewOrigin::cannot_ask) out["reason"] = view.no_answer_reason;
  return out;
}

}  // namespace zelkin::probe
