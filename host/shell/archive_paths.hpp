#pragma once
// What an update archive may contain: relative paths that stay inside the new version folder.
#include <optional>
#include <string>
#include <string_view>

namespace zelkin::shell {

// The entry's path with "." parts and extra slashes removed ("" for the folder itself, as in "./"),
// or nothing when it is absolute, empty, or has a ".." part.
std::optional<std::string> safe_archive_path(std::string_view path);

// Whether a symbolic link at `entry_path` (already safe) pointing to `target` stays inside the folder.
bool link_stays_inside(std::string_view entry_path, std::string_view target);

}  // namespace zelkin::shell
