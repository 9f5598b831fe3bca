// The laptop probe as the rest of the host sees it: readings of this computer and pictures of its
// screens. Every function is safe to call from any worker thread and never touches GTK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkin::probe {

// Whether this session's desktop is a Wayland compositor (read from the environment at the first
// call). There the readings come from the compositor and no X11 input listener runs.
bool wayland_session();

// Starts the raw-input listener thread (only the first call does anything) and returns whether its
// registration worked; that result is what every later reading reports as "separate". Throws
// std::system_error when the system refuses to create the thread itself. In a Wayland session it
// connects to the compositor instead, whose idle notifications start counting at once, and
// returns false: no Wayland source tells keys from the mouse.
bool start_input_listener();

// In a GNOME Wayland session, brings the user's copy of our GNOME Shell extension up to date (on
// a thread of its own: it reads and writes files and asks the shell).
void install_desktop_extension();

// Asks the C allocator to keep freed buffers of a few megabytes for reuse instead of handing them
// back to the system at once. Each screens reply is about a megabyte a screen, allocated and freed
// every second; returned at once, every call pays for faulting its pages in afresh (most of the
// call's CPU time). The program calls this once at start; the host returns free pages once a
// minute anyway. Does nothing where the allocator needs no telling.
void keep_reply_buffers();

// One ComputerReading as JSON text. Never fails: a failing system query leaves its empty value.
std::string computer_json();

// An ImagePack with one picture per monitor that could be captured, each at most 640 wide.
std::vector<std::uint8_t> screens_pack();

// The same pictures as a screens reply (picture.hpp): the reply's generation, then the pack, in
// which a screen nothing was drawn on since the reply named `since` is sent as unchanged. Every
// screen is a real picture when `since` is 0 or not the last reply given, and where the platform
// cannot tell what changed.
std::vector<std::uint8_t> screens_reply(std::uint32_t since);

// `screens_pack` (without `since`) or `screens_reply` written into `reply`, whose contents are
// replaced and whose capacity is reused: each picture is resampled straight into it.
void screens_reply_into(std::optional<std::uint32_t> since, std::vector<std::uint8_t>& reply);

// Buffers for `screens_reply_into`, kept between calls: a changed screen then costs no fresh
// megabyte, whose pages the system would zero and fault in on every call. `take` gives a kept one
// (or an empty one when none is free); `give_back` keeps a few and lets the rest go.
std::vector<std::uint8_t> take_reply_buffer();
void give_back_reply_buffer(std::vector<std::uint8_t>&& buffer) noexcept;

// An ImagePack with the top strip of the first window of another program titled exactly `title`
// that is not minimised, or a pack with no picture.
std::vector<std::uint8_t> window_top_pack(const std::string& title);

}  // namespace zelkin::probe
