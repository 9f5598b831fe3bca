#pragma once

#include "../picture.hpp"

#include <string>

namespace zelkin::probe::tool {

// Writes an RGBA picture as a PNG file; the error text on failure, "" on success.
std::string write_png(const Picture& picture, const std::string& path);

}  // namespace zelkin::probe::tool
