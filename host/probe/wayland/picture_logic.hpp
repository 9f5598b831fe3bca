// The logic of pictures on wlroots compositors, free of any Wayland call: sway's windows as the
// window pictures see them, and where on which output a window lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkin::probe::wayland {

// A rectangle in the compositor's layout (logical) coordinates.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

// A window of sway's tree (the IPC's get_tree) with what its picture needs.
struct SwayWindow {
  std::string title;
  std::int64_t pid = 0;
  bool focused = false;
  bool floating = false;
  bool visible = false;  // sway shows it now (its workspace is shown, it is not a hidden tab)
  Area area;             // the whole outer area, sway's title bar and border included
};

// The windows of a get_tree reply, front-most first: the focused one, then the floating ones (the
// one sway raised last first), then the tiled ones in the tree's order. Nothing when the reply is
// not a tree; nesting deeper than sway makes is refused.
std::optional<std::vector<SwayWindow>> parse_sway_windows(std::string_view json);

// The output (by index) that holds the largest part of `window`, and that part in the output's own
// logical coordinates. Nothing when no output holds any of it.
struct OutputPart {
  std::size_t output = 0;
  Area area;
  bool operator==(const OutputPart&) const = default;
};
std::optional<OutputPart> output_part(const Area& window, const std::vector<Area>& outputs);

}  // namespace zelkin::probe::wayland
