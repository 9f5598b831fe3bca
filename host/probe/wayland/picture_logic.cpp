#include "picture_logic.hpp"

#include "../unicode.hpp"

#include <nlohmann/json.hpp>

#include "../bounded_json.hpp"

#include <algorithm>

namespace zelkin::probe::wayland {

namespace {

constexpr int max_tree_depth = 64;

std::string text_of(const nlohmann::json& node, const char* key) {
  const auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool flag_of(const nlohmann::json& node, const char* key) {
  const auto found = node.find(key);
  return found != node.end() && found->is_boolean() && found->get<bool>();
}

// Sway's coordinates stay far inside this; anything beyond is not a window's.
constexpr std::int64_t coordinate_limit = std::int64_t{1} << 24;

std::optional<int> int_of(const nlohmann::json& node, const char* key) {
  const auto found = node.find(key);
  if (found == node.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < -coordinate_limit || value > coordinate_limit) return std::nullopt;
  return static_cast<int>(value);
}

struct Found {
  SwayWindow window;
  std::size_t order = 0;
};

bool walk(const nlohmann::json& node, int depth, bool floating, std::vector<Found>& found) {
  if (!node.is_object() || depth > max_tree_depth) return false;
  const std::string type = text_of(node, "type");
  const auto pid = node.find("pid");
  if ((type == "con" || type == "floating_con") && pid != node.end() && pid->is_number_integer()) {
    SwayWindow window;
    window.title = valid_utf8(text_of(node, "name"));
    const auto value = pid->get<std::int64_t>();
    window.pid = value > 0 && value < (std::int64_t{1} << 31) ? value : 0;
    window.focused = flag_of(node, "focused");
    window.visible = flag_of(node, "visible");
    window.floating = floating || type == "floating_con";
    const auto rect = node.find("rect");
    if (rect == node.end() || !rect->is_object()) return false;
    const auto x = int_of(*rect, "x"), y = int_of(*rect, "y");
    const auto width = int_of(*rect, "width"), height = int_of(*rect, "height");
    if (!x || !y || !width || !height || *width < 0 || *height < 0) return false;
    window.area = {*x, *y, *width, *height};
    found.push_back({std::move(window), found.size()});
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto list = node.find(children);
    if (list == node.end()) continue;
    if (!list->is_array()) return false;
    const bool inside_floating = floating || std::string_view(children) == "floating_nodes";
    for (const auto& child : *list)
      if (!walk(child, depth + 1, inside_floating, found)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<SwayWindow>> parse_sway_windows(std::string_view json) {
  const auto tree = parse_bounded_json(json, 4 * max_tree_depth);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  std::vector<Found> found;
  if (!walk(tree, 0, false, found)) return std::nullopt;
  // Floating windows lie above the tiled ones; sway raises a floating window by moving it last.
  const auto rank = [](const Found& f) { return f.window.focused ? 0 : f.window.floating ? 1 : 2; };
  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return rank(a) == 1 ? a.order > b.order : a.order < b.order;
  });
  std::vector<SwayWindow> windows;
  windows.reserve(found.size());
  for (auto& f : found) windows.push_back(std::move(f.window));
  return windows;
}

std::optional<OutputPart> output_part(const Area& window, const std::vector<Area>& outputs) {
  std::optional<OutputPart> best;
  std::int64_t best_size = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Area& o = outputs[i];
    const std::int64_t left = std::max<std::int64_t>(window.x, o.x);
    const std::int64_t top = std::max<std::int64_t>(window.y, o.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{window.x} + window.width, std::int64_t{o.x} + o.width);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{window.y} + window.height, std::int64_t{o.y} + o.height);
    if (right <= left || bottom <= top) continue;
    const std::int64_t size = (right - left) * (bottom - top);
    if (size <= best_size) continue;
    best_size = size;
    best = OutputPart{i, Area{static_cast<int>(left - o.x), static_cast<int>(top - o.y), static_cast<int>(right - left),
                              static_cast<int>(bottom - top)}};
  }
  return best;
}

}  // namespace zelkin::probe::wayland
