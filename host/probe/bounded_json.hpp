#pragma once
// JSON from other programs, parsed only when its nesting is bounded: nlohmann builds and frees
// nested values by recursion, so a deep enough text would exhaust the stack.
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkin::probe {

// The deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
bool nests_deeper_than(std::string_view text, int limit);

// The parsed value, or a discarded one when the text is not JSON or nests deeper than `limit`.
nlohmann::json parse_bounded_json(std::string_view text, int limit);

}  // namespace zelkin::probe
