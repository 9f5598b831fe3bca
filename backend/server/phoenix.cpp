/*
 * Translates between Phoenix channel frames and Message values. Incoming text frames are read
 * either as a v1 JSON object or as a v2 five-element array. Incoming binary kind-3 pushes are
 * reshaped into the Message a JSON broadcast would give, with raw bytes set aside. Outgoing
 * messages are written as text in the socket's version, or as a kind-4 binary broadcast frame.
 * Each decoder returns nullopt rather than a partial message when a field is malformed.
 */
#include "phoenix.hpp"

#include "input.hpp"

namespace zelkin::backend::phoenix {

std::optional<Vsn> parse_vsn(std::string_view text) {
    if (text.empty() || text == "1.0.0") return Vsn::v1;
    if (text == "2.0.0") return Vsn::v2;
    // Any other version text, such as "3.0.0", gives nullopt.
    return std::nullopt;
}

// A ref must be a string or JSON null; a number such as 2 fails the check at the end of
// decode_text.
static bool ref_ok(const nlohmann::json& v) { return v.is_null() || v.is_string(); }

std::optional<Message> decode_text(Vsn vsn, std::string_view text) {
    auto j = parse_json_input(text);
    Message m;
    if (vsn == Vsn::v2) {
        // The array order is join_ref, ref, topic, event, payload; the refs are copied as any JSON
        // here and checked only after the branch.
        if (!j.is_array() || j.size() != 5) return std::nullopt;
        m.join_ref = j[0];
        m.ref = j[1];
        if (!j[2].is_string() || !j[3].is_string()) return std::nullopt;
        m.topic = j[2].get<std::string>();
        m.event = j[3].get<std::string>();
        m.payload = j[4];
    } else {
        if (!j.is_object()) return std::nullopt;
        auto topic = j.find("topic");
        auto event = j.find("event");
        if (topic == j.end() || !topic->is_string() || event == j.end() || !event->is_string()) return std::nullopt;
        m.topic = topic->get<std::string>();
        m.event = event->get<std::string>();
        // Only topic and event are required: a missing payload becomes {} and missing refs become
        // null.
        m.payload = j.value("payload", nlohmann::json::object());
        m.ref = j.value("ref", nlohmann::json(nullptr));
        m.join_ref = j.value("join_ref", nlohmann::json(nullptr));
    }
    if (!ref_ok(m.ref) || !ref_ok(m.join_ref)) return std::nullopt;
    return m;
}

std::optional<BinaryPush> decode_binary(std::string_view b) {
    constexpr size_t header = 7;  // kind + five lengths + encoding
    // All seven header bytes must be present and the first must be kind 3, so a 6-byte frame or a
    // kind-4 frame is refused before any length is read.
    if (b.size() < header || static_cast<unsigned char>(b[0]) != 3) return std::nullopt;
    const size_t join_len = static_cast<unsigned char>(b[1]);
    const size_t ref_len = static_cast<unsigned char>(b[2]);
    const size_t topic_len = static_cast<unsigned char>(b[3]);
    const size_t event_len = static_cast<unsigned char>(b[4]);
    const size_t meta_len = static_cast<unsigned char>(b[5]);
    const unsigned encoding = static_cast<unsigned char>(b[6]);
    if (encoding > 1) return std::nullopt;
    // Each length is one byte, so the sum stays below 1300 and cannot overflow; e.g. lengths 1, 1,
    // 5, 5, 0 need at least 19 bytes. Whatever follows the fields is the body, which may be empty.
    if (b.size() < header + join_len + ref_len + topic_len + event_len + meta_len) return std::nullopt;
    size_t at = header;
    // take copies n bytes from at and moves at forward, so the calls below must stay in wire
    // order.
    auto take = [&](size_t n) {
        std::string s(b.substr(at, n));
        at += n;
        return s;
    };
    BinaryPush push;
    const std::string join_ref = take(join_len);
    const std::string ref = take(ref_len);
    push.message.topic = take(topic_len);
    const std::string user_event = take(event_len);
    const std::string meta = take(meta_len);
    // Names become JSON texts, which must be UTF-8.
    if (!is_utf8(join_ref) || !is_utf8(ref) || !is_utf8(push.message.topic) || !is_utf8(user_event)) return std::nullopt;
    // The body has no length of its own; it is every byte after the metadata.
    const std::string_view body = b.substr(at);
    // An empty ref on the wire stands for null, matching the text form.
    push.message.join_ref = join_ref.empty() ? nlohmann::json(nullptr) : nlohmann::json(join_ref);
    push.message.ref = ref.empty() ? nlohmann::json(nullptr) : nlohmann::json(ref);
    push.message.event = "broadcast";
    nlohmann::json payload = {{"type", "broadcast"}, {"event", user_event}};
    // Encoding 1 nests the parsed JSON body as the inner payload; encoding 0 keeps the bytes in
    // binary_payload and sets the inner payload to null.
    if (encoding == 1) {
        auto parsed = parse_json_input(body);
        if (parsed.is_discarded()) return std::nullopt;
        payload["payload"] = std::move(parsed);
    } else {
        push.binary_payload = std::string(body);
        payload["payload"] = nullptr;
    }
    if (!meta.empty()) {
        auto parsed = parse_json_input(meta);
        if (!parsed.is_object()) return std::nullopt;
        // Metadata keys are merged beside the built fields, but type, event and payload are never
        // overwritten; e.g. {"id":"x"} adds "id":"x".
        for (auto& [k, v] : parsed.items())
            if (k != "type" && k != "event" && k != "payload") payload[k] = v;
    }
    push.message.payload = std::move(payload);
    return push;
}

std::string encode_text(Vsn vsn, const Message& m) {
    // The array uses the same order decode_text reads for v2.
    if (vsn == Vsn::v2) return nlohmann::json::array({m.join_ref, m.ref, m.topic, m.event, m.payload}).dump();
    return nlohmann::json{{"topic", m.topic}, {"event", m.event}, {"payload", m.payload}, {"ref", m.ref},
                          {"join_ref", m.join_ref}}
        .dump();
}

std::optional<std::string> encode_user_broadcast(std::string_view topic, std::string_view user_event,
                                                 const nlohmann::json& payload,
                                                 const std::optional<std::string>& binary_payload) {
    // Lengths are single bytes, so a 256-byte topic or event gives nullopt.
    if (topic.size() > 255 || user_event.size() > 255) return std::nullopt;
    std::string out;
    // The kind-4 header is five bytes: kind, topic length, event length, metadata length (always
    // 0) and encoding (0 for raw bytes, 1 for JSON).
    out += static_cast<char>(4);
    out += static_cast<char>(topic.size());
    out += static_cast<char>(user_event.size());
    out += static_cast<char>(0);  // no metadata
    out += static_cast<char>(binary_payload ? 0 : 1);
    out += topic;
    out += user_event;
    // When binary_payload is set, the payload argument is ignored.
    out += binary_payload ? *binary_payload : payload.dump();
    return out;
}

}  // namespace zelkin::backend::phoenix
