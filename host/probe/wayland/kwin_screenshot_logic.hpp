// The logic of pictures on KDE Plasma, free of any D-Bus or Wayland call: what KWin's screenshot
// service says of the raw picture it writes, checked against the bytes that came, and KWin's
// windows in the order pictures look for them.
#pragma once

#include "../picture.hpp"
#include "desktop_logic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe::wayland {

// The results of a ScreenShot2 call, as far as they were there with the right types.
struct KwinShotResults {
  std::optional<std::string> type;
  std::optional<std::uint32_t> format;  // a QImage::Format number
  std::optional<std::uint32_t> width, height, stride;
};

// Largest picture taken from KWin (bytes): more than any screen or window gives.
constexpr std::uint64_t largest_kwin_picture = std::uint64_t{1} << 30;

// The bytes a raw picture of these results takes (stride × height), or nothing when the results
// do not describe a raw picture of a 4-byte format that fits its stride and the limit.
std::optional<std::uint64_t> kwin_picture_bytes(const KwinShotResults& results);

// The pixels of `data` (exactly the size kwin_picture_bytes gives), or nothing.
std::optional<PixelView> kwin_picture_view(const KwinShotResults& results, const std::uint8_t* data, std::uint64_t size);

// The windows a picture may be taken of, front-most first (KWin's stacking order, top first),
// without this program's own (`own_pid`). Windows on another virtual desktop count as minimised.
std::vector<KwinWindow> kwin_picture_windows(std::vector<KwinWindow> windows, std::int64_t own_pid);

}  // namespace zelkin::probe::wayland
