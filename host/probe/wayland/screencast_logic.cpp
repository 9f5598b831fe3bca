#include "screencast_logic.hpp"

#include <algorithm>

namespace zelkin::probe::wayland {

std::vector<std::string> cast_connectors(const std::vector<LogicalMonitorInfo>& monitors) {
  std::vector<std::string> connectors;
  for (const auto& monitor : monitors) {
    if (monitor.connectors.empty() || monitor.connectors.front().empty()) continue;
    const std::string& connector = monitor.connectors.front();
    if (std::find(connectors.begin(), connectors.end(), connector) != connectors.end()) continue;
    connectors.push_back(connector);
  }
  return connectors;
}

std::optional<PixelView> cast_frame_view(const CastFormat& format, const CastChunk& chunk, const std::uint8_t* data) {
  if (format.pixels == CastPixels::other || !data || chunk.corrupted || chunk.size == 0) return std::nullopt;
  if (format.width == 0 || format.height == 0 || chunk.stride <= 0) return std::nullopt;
  const std::uint64_t row = std::uint64_t{format.width} * 4;
  const auto stride = static_cast<std::uint64_t>(chunk.stride);
  if (stride < row || row * format.height > largest_cast_picture || stride > largest_cast_picture) return std::nullopt;
  // The last row ends at stride × (height − 1) + row; both the chunk and the memory must hold it.
  const std::uint64_t needed = stride * (format.height - 1) + row;
  if (needed > chunk.size) return std::nullopt;
  if (chunk.offset > chunk.mapped || needed > chunk.mapped - chunk.offset) return std::nullopt;
  return PixelView{data + chunk.offset, format.width, format.height, static_cast<std::size_t>(stride),
                   ChannelOrder::bgra, format.pixels == CastPixels::bgrx};
}

bool cast_damage_shows_change(const std::vector<CastRect>& rects, std::uint32_t width, std::uint32_t height) {
  for (const auto& rect : rects) {
    if (rect.width == 0 || rect.height == 0) break;
    // Clipped to the picture in 64 bits: the rectangle's far edge cannot wrap.
    const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
    const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
    if (left < right && top < bottom) return true;
  }
  return false;
}

}  // namespace zelkin::probe::wayland
