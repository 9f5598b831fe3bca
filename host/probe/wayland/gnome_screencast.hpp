// GNOME's screen pictures through Mutter's own screen casts (org.gnome.Mutter.ScreenCast, which
// answers programs of the session's user without a dialog) over PipeWire: raw pixels, and the
// compositor sends a frame only when it drew something on the monitor, which tells the unchanged
// screens. One cast per monitor stays open while pictures are asked for and is closed half a minute
// after the last request, so nothing is cast outside a zelk in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zelkin::probe::wayland {

// Whether Mutter offers screen casts on the session bus (the name has an owner) and a PipeWire
// socket is there to carry them.
bool gnome_cast_offered();

// The `screens` reply written into `out` (capture_screens_into's bytes, with its unchanged screens
// when `since` names the last reply). False, with `out` untouched, when the casts cannot be opened
// (no PipeWire library or daemon, Mutter refused): then pictures come from elsewhere, and the casts
// are tried again a minute later. `one_shot`: a cast this call opens is closed before it returns.
bool gnome_cast_screens_into(std::optional<std::uint32_t> since, std::vector<std::uint8_t>& out, bool one_shot);

}  // namespace zelkin::probe::wayland
