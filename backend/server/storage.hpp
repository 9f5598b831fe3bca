// Pure parts of the storage and error-report surfaces: object keys that can
// never leave the storage folder, the file part of an upload form, and
// Sentry envelopes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelkin::backend {

struct ObjectKey {
    std::string bucket;
    std::string path;  // cleaned: single slashes, no leading/trailing slash
    std::string full() const { return bucket + "/" + path; }
};

// Parses "<bucket>/<path>" as it appears (percent-encoded) in a request path.
// Refuses empty parts, ".", "..", NUL, backslashes and control characters, so the
// key maps to a file strictly under the bucket's folder.
std::optional<ObjectKey> parse_object_key(std::string_view encoded);

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string body;
};

// The uploaded file in a storage upload form: the part carrying a file name,
// else the part with an empty name, else the only part not named
// cacheControl/metadata.
const FormPart* upload_file_part(const std::vector<FormPart>& parts);

// A Sentry envelope: one header line, then items of an item-header line and a
// payload (of "length" bytes when given, else up to the next newline).
struct EnvelopeItem {
    nlohmann::json header;
    std::string payload;
};
struct Envelope {
    nlohmann::json header;
    std::vector<EnvelopeItem> items;
};
std::optional<Envelope> parse_envelope(std::string_view body);

// JSON form kept for tests: payloads that are JSON are parsed.
nlohmann::json envelope_to_json(const Envelope& env);

}  // namespace zelkin::backend
