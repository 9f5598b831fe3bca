// App names: the one normal form of a program name that readings and the page compare.
#pragma once

#include "unicode.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelkin::probe {

// Full Unicode lower case, then one trailing ".exe" removed.
std::string app_name(std::string_view executable_name);

// App names of all process executables: sorted by bytes, each once.
std::vector<std::string> app_names(const std::vector<std::string>& executable_names);

// The last component of a path ("" when it has none).
std::string file_name_of(std::string_view path);

// A file name without its last extension ("python3.11" -> "python3", ".bashrc" stays).
std::string without_last_extension(std::string_view file_name);

}  // namespace zelkin::probe
