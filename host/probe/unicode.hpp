// The Unicode text services app names need, from each platform's own library.
#pragma once

#include <string>
#include <string_view>

namespace zelkin::probe {

// Valid UTF-8 of `text`, each invalid byte sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The full Unicode lower-case mapping of valid UTF-8 text (not only A-Z).
std::string lower_case(std::string_view valid_text);

}  // namespace zelkin::probe
