// UTF-16 (the system's) to UTF-8 (the program's) and back.
#pragma once

#include <string>
#include <string_view>

namespace zelkin::win32 {

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);
// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);

}  // namespace zelkin::win32
