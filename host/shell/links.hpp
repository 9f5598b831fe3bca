#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zelkin::shell {

inline constexpr std::string_view kOnlyHttps = "only https addresses";

// Whether an address may be handed to the desktop's opener: it must start with "https://"
// exactly and hold no Unicode white space anywhere. Returns the refusal text, if any.
std::optional<std::string> refuse_link(std::string_view url);

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace zelkin::shell
