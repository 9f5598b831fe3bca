// The logic of screen pictures through Mutter's screen casts, free of any D-Bus or PipeWire call:
// which monitors to cast, whether a frame the compositor sent holds a picture that fits what was
// agreed, and whether it shows anything new.
#pragma once

#include "../picture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe::wayland {

// A logical monitor as Mutter's DisplayConfig (GetCurrentState) lists it: its place in the layout and
// the connectors of the monitors that show it (more than one when they mirror each other).
struct LogicalMonitorInfo {
  int x = 0, y = 0;
  std::vector<std::string> connectors;
};

// The connector to cast for each monitor, in the system's monitor order (the order the logical
// monitors are listed in, which is the shell's monitor order): the first connector of each logical
// monitor; a logical monitor with no connector named, or one named already, is left out.
std::vector<std::string> cast_connectors(const std::vector<LogicalMonitorInfo>& monitors);

// The pixel formats a cast is asked for. Mutter's BGRA is premultiplied; a screen is opaque, so
// its pixels read the same as straight ones.
enum class CastPixels { bgrx, bgra, other };

// What the stream agreed on, and what one buffer's chunk says of the bytes it holds.
struct CastFormat {
  CastPixels pixels = CastPixels::other;
  std::uint32_t width = 0, height = 0;
};
struct CastChunk {
  std::uint64_t mapped = 0;  // bytes of the buffer's memory that can be read
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::int32_t stride = 0;
  bool corrupted = false;
};

// Largest monitor a cast is taken of (bytes of its picture): 16K × 16K is more than Mutter casts.
constexpr std::uint64_t largest_cast_picture = std::uint64_t{16384} * 16384 * 4;

// The pixels of one buffer (`data`: its memory, `mapped` bytes long), or nothing when the chunk is
// empty, marked corrupted, or its rows would not fit the format, the chunk or the memory.
std::optional<PixelView> cast_frame_view(const CastFormat& format, const CastChunk& chunk, const std::uint8_t* data);

// A rectangle of the damage the compositor sent with a frame.
struct CastRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
// Whether a frame whose damage is `rects` shows anything new on a picture of this size: some
// rectangle covers part of it. Mutter ends its list with an empty rectangle; so does a frame with
// no damage at all.
bool cast_damage_shows_change(const std::vector<CastRect>& rects, std::uint32_t width, std::uint32_t height);

// When a cast nobody asked for a picture of is closed, so that nothing is cast outside a zelk in.
constexpr std::uint64_t cast_idle_close_ms = 30000;
// How often an open cast lists the monitors again, to find one that came.
constexpr std::uint64_t cast_monitors_check_ms = 10000;
// After a cast could not be opened, how long pictures come from elsewhere before it is tried again.
constexpr std::uint64_t cast_retry_ms = 60000;

}  // namespace zelkin::probe::wayland
