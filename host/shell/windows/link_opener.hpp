// Outside links open in the user's default browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelkin::shell::windows {

// The refusal text for an address that is not plain https, else nothing once the system's
// handler was asked to open it; the system's own error text when it could not.
std::optional<std::string> open_link(std::string_view url);

}  // namespace zelkin::shell::windows
