// Checks on what arrives from outside before anything uses it: JSON of
// bounded nesting, text that is UTF-8, fields of the expected type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkin::backend {

// Deeper JSON than this is refused before parsing: every later walk over a
// value (serialising, copying) recurses once per level.
constexpr size_t kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in a JSON text (strings skipped),
// stopping early once it passes limit.
size_t json_depth(std::string_view text, size_t limit = kMaxJsonDepth);

// Parses JSON whose nesting stays within kMaxJsonDepth; otherwise, and for
// text that is not JSON, a discarded value (is_discarded()).
nlohmann::json parse_json_input(std::string_view text);

bool is_utf8(std::string_view text);

// A field of an object when it holds the wanted type; nothing for another type,
// a missing field or a value that is not an object.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key);
std::optional<bool> bool_field(const nlohmann::json& object, const char* key);
// An object field, or an empty object when missing or of another type.
nlohmann::json object_field(const nlohmann::json& object, const char* key);

// Whether [at, at + n) lies within a buffer of size bytes, without overflow.
constexpr bool fits(size_t at, size_t n, size_t size) { return at <= size && n <= size - at; }

}  // namespace zelkin::backend
