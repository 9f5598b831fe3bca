/*
 * Checks and parses the raw inputs of storage requests and error-report envelopes.
 * parse_object_key decodes a percent-encoded object path into a bucket and a path. It refuses
 * escaped separators, dot segments, control characters, backslashes and overlong parts, and uses
 * bucket_name_ok to check the first segment. upload_file_part picks which multipart part holds the
 * uploaded file. parse_envelope splits a newline-delimited envelope into a JSON header and its
 * items, and envelope_to_json rebuilds that as one JSON document.
 */
#include "storage.hpp"

#include "input.hpp"

#include <glib.h>

namespace zelkin::backend {

// A bucket name has 1 to 100 ASCII letters, digits, '-', '_' or '.', and does not start with '.'.
static bool bucket_name_ok(std::string_view b) {
    if (b.empty() || b.size() > 100 || b[0] == '.') return false;
    for (char c : b)
        if (!(g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

std::optional<ObjectKey> parse_object_key(std::string_view encoded) {
    const std::string raw(encoded);
    // g_uri_unescape_segment refuses an escaped NUL and escaped '/', which would
    // otherwise smuggle separators past the part check.
    char* decoded = g_uri_unescape_segment(raw.c_str(), nullptr, "/");
    if (!decoded) return std::nullopt;
    std::string text(decoded);
    g_free(decoded);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;

    std::vector<std::string> parts;
    size_t start = 0;
    // The loop uses <= so that the text after the last slash is taken too. For "b/x/" it yields
    // "b" and "x", and then an empty part that is skipped.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;  // storage clients collapse repeated slashes
        if (part == "." || part == "..") return std::nullopt;
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        if (part.size() > 255) return std::nullopt;
        parts.push_back(std::move(part));
    }
    // A key needs a bucket and at least one path segment, so "b/" alone is refused.
    if (parts.size() < 2 || !bucket_name_ok(parts[0])) return std::nullopt;
    ObjectKey key;
    key.bucket = parts[0];
    // Rejoins the kept parts with single slashes, so "b/a//c" gives path "a/c".
    for (size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) key.path += '/';
        key.path += parts[i];
    }
    if (key.path.size() > 1024) return std::nullopt;
    return key;
}

// Looks first for a part with a filename, then for an unnamed part, then for the single part that
// is neither cacheControl nor metadata. Two such candidates give null.
const FormPart* upload_file_part(const std::vector<FormPart>& parts) {
    for (const auto& p : parts)
        if (p.filename) return &p;
    for (const auto& p : parts)
        if (p.name.empty()) return &p;
    const FormPart* only = nullptr;
    for (const auto& p : parts) {
        if (p.name == "cacheControl" || p.name == "metadata") continue;
        if (only) return nullptr;
        only = &p;
    }
    return only;
}

std::optional<Envelope> parse_envelope(std::string_view body) {
    Envelope env;
    size_t at = 0;
    // Returns the next line without its '\n' and moves past it, or nullopt at the end.
    auto line = [&]() -> std::optional<std::string_view> {
        if (at >= body.size()) return std::nullopt;
        size_t nl = body.find('\n', at);
        if (nl == std::string_view::npos) nl = body.size();
        std::string_view l = body.substr(at, nl - at);
        at = nl + 1;
        return l;
    };
    const auto head = line();
    if (!head) return std::nullopt;
    env.header = parse_json_input(*head);
    if (!env.header.is_object()) return std::nullopt;
    while (at < body.size()) {
        const auto item_head = line();
        if (!item_head) break;
        if (item_head->empty()) continue;
        EnvelopeItem item;
        item.header = parse_json_input(*item_head);
        if (!item.header.is_object()) return std::nullopt;
        // With a numeric length, the payload is exactly that many bytes, newlines included, and
        // one trailing newline is skipped. Without a length, the payload is the next line.
        const auto len = item.header.find("length");
        if (len != item.header.end() && len->is_number_unsigned()) {
            const auto n = len->get<size_t>();
            if (!fits(at, n, body.size())) return std::nullopt;
            item.payload = std::string(body.substr(at, n));
            at += n;
            if (at < body.size() && body[at] == '\n') ++at;
        } else {
            item.payload = std::string(line().value_or(""));
        }
        env.items.push_back(std::move(item));
    }
    return env;
}

nlohmann::json envelope_to_json(const Envelope& env) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : env.items) {
        auto parsed = parse_json_input(item.payload);
        // A payload that is not JSON is kept as text, which must be UTF-8 to be JSON.
        if (parsed.is_discarded() && !is_utf8(item.payload)) parsed = nullptr;
        items.push_back({{"header", item.header},
                         {"payload", parsed.is_discarded() ? nlohmann::json(item.payload) : parsed}});
    }
    return {{"header", env.header}, {"items", items}};
}

}  // namespace zelkin::backend
