// Phoenix channel frames as the bundled realtime client speaks them:
// 1.0.0 sends JSON objects; 2.0.0 sends JSON arrays
// [join_ref, ref, topic, event, payload] and binary frames for broadcasts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkin::backend::phoenix {

enum class Vsn { v1, v2 };

std::optional<Vsn> parse_vsn(std::string_view text);  // absent/empty → 1.0.0

struct Message {
    nlohmann::json join_ref;  // string or null
    nlohmann::json ref;       // string or null
    std::string topic;
    std::string event;
    nlohmann::json payload;
};

// A text frame (either version's JSON form).
std::optional<Message> decode_text(Vsn vsn, std::string_view text);

// A binary client push (kind 3, user broadcast push). The result is shaped like
// the JSON form: event "broadcast", payload {"type":"broadcast","event":…,"payload":…}.
// A binary user payload (encoding 0) is kept as raw bytes in binary_payload.
struct BinaryPush {
    Message message;
    std::optional<std::string> binary_payload;
};
std::optional<BinaryPush> decode_binary(std::string_view bytes);

// A reply or server message as a text frame.
std::string encode_text(Vsn vsn, const Message& msg);

// A user broadcast for a 2.0.0 client (kind 4). Fields over 255 bytes cannot be
// framed; the caller then falls back to the text form.
std::optional<std::string> encode_user_broadcast(std::string_view topic, std::string_view user_event,
                                                 const nlohmann::json& payload,
                                                 const std::optional<std::string>& binary_payload);

}  // namespace zelkin::backend::phoenix
