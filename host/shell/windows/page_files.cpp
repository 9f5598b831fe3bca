/*
 * Looks a path up in the generated file table by binary search and describes the match as a view
 * into the compiled-in bytes.
 */
#include "page_files.hpp"

#include <algorithm>
#include <cstring>

#include "shell/page_content_type.hpp"

namespace zelkin::shell::windows {

std::optional<PageFile> find_page_file(std::string_view path) {
  const PageFileEntry* first = kPageFiles;
  const PageFileEntry* last = kPageFiles + kPageFileCount;
  const PageFileEntry* found = std::lower_bound(
      first, last, path, [](const PageFileEntry& entry, std::string_view wanted) { return entry.path < wanted; });
  // lower_bound gives the first entry not below the path, which is another file when the path is
  // missing.
  if (found == last || std::string_view(found->path) != path) return std::nullopt;
  return PageFile{found->path,
                  {reinterpret_cast<const std::uint8_t*>(found->begin), static_cast<std::size_t>(found->end - found->begin)},
                  page_content_type(found->path)};
}

}  // namespace zelkin::shell::windows
