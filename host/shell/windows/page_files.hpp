#pragma once
// The page's files, compiled into the Windows program (the table is generated at build time by
// scripts/page-table.mjs), looked up by their path on the page's origin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelkin::shell::windows {

struct PageFile {
  std::string_view path;  // "/index.html"
  std::span<const std::uint8_t> bytes;
  const char* content_type;
};

// The whole table, sorted by path (byte order).
struct PageFileEntry {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};
extern const PageFileEntry kPageFiles[];
extern const std::size_t kPageFileCount;

// The file at `path` (as resource_path_for gives it: "/" and folders, no "." or ".."), if any.
std::optional<PageFile> find_page_file(std::string_view path);

}  // namespace zelkin::shell::windows
