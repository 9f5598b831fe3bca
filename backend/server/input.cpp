/*
 * Guards JSON from outside. A cheap character scan measures nesting before the recursive parser
 * runs, and typed getters read one field of an object without throwing on a wrong type.
 * parse_json_input uses json_depth to refuse deep text and nlohmann's non-throwing parse to refuse
 * everything else.
 */
#include "input.hpp"

#include <glib.h>

namespace zelkin::backend {

size_t json_depth(std::string_view text, size_t limit) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        // Inside a string, brackets are ignored and a backslash escapes the next character, so an
        // escaped quote does not end the string.
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // Stops at the first level past limit, so 500000 opening brackets return limit + 1
            // after 65 characters, not their true depth.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

nlohmann::json parse_json_input(std::string_view text) {
    if (json_depth(text) > kMaxJsonDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    return nlohmann::json::parse(text, nullptr, false);
}

bool is_utf8(std::string_view text) {
    return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> bool_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

nlohmann::json object_field(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nlohmann::json::object();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return nlohmann::json::object();
    return *it;
}

}  // namespace zelkin::backend
