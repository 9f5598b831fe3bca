// Outside links open in the user's default browser, without holding up the caller: the system's
// handler can take seconds (a browser starting, a slow shell extension), so it is asked on an
// opener thread of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkin::shell::windows {

// What the opener thread does with one address: nothing on success, else the system's error text.
using OpenAddress = std::function<std::optional<std::string>(const std::wstring& address)>;

// The system's default handler for the address (ShellExecuteExW, no error dialogs).
std::optional<std::string> open_with_default_handler(const std::wstring& address);

// Called on the opener thread once the system has answered: nothing, or its error text.
using LinkOpened = std::function<void(const std::optional<std::string>& error)>;

// Returns at once. The refusal text for an address that is not plain https; an error text when no
// program is registered for https addresses or the opener thread cannot take it; else nothing,
// once the address is queued for the opener thread, which hands it to `open` and then tells
// `opened` (if given) how it went. Addresses are opened one after another in the order given.
std::optional<std::string> open_link(std::string_view url, LinkOpened opened = {},
                                     OpenAddress open = open_with_default_handler);

}  // namespace zelkin::shell::windows
