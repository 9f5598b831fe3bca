/*
 * Checks the Phoenix codec against frames shaped as the bundled client builds them. It covers
 * version parsing, both text forms, kind-3 binary pushes in JSON and raw encodings, and refusal of
 * malformed binary frames. It also covers replies in each version and the kind-4 broadcast layout.
 * client_push assembles binary pushes byte by byte, so a test can vary one field at a time.
 */
#include "phoenix.hpp"

#include <gtest/gtest.h>

using namespace zelkin::backend::phoenix;
using json = nlohmann::json;

namespace {
// A client push as the bundled client's serializer builds it (kind 3).
std::string client_push(const std::string& join_ref, const std::string& ref, const std::string& topic,
                        const std::string& event, const std::string& meta, int encoding, const std::string& payload) {
    // The 7-byte header is followed by the fields in the order decode_binary reads them; char()
    // keeps only the low byte of each length, so the fields used here stay under 256 bytes.
    std::string out;
    out += char(3);
    out += char(join_ref.size());
    out += char(ref.size());
    out += char(topic.size());
    out += char(event.size());
    out += char(meta.size());
    out += char(encoding);
    return out + join_ref + ref + topic + event + meta + payload;
}
}  // namespace

TEST(Phoenix, Versions) {
    // An empty version string counts as v1.
    EXPECT_EQ(parse_vsn(""), Vsn::v1);
    EXPECT_EQ(parse_vsn("1.0.0"), Vsn::v1);
    EXPECT_EQ(parse_vsn("2.0.0"), Vsn::v2);
    EXPECT_FALSE(parse_vsn("3.0.0").has_value());
}

TEST(Phoenix, DecodesBothTextForms) {
    // The join payload is arbitrary JSON and must pass through untouched, nested objects included.
    const auto v2 = decode_text(Vsn::v2, R"(["1","1","realtime:screen-link:abc","phx_join",{"config":{"broadcast":{"self":false}}}])");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->join_ref, "1");
    EXPECT_EQ(v2->topic, "realtime:screen-link:abc");
    EXPECT_EQ(v2->event, "phx_join");
    EXPECT_EQ(v2->payload["config"]["broadcast"]["self"], false);

    const auto v1 = decode_text(Vsn::v1, R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"7"})");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->ref, "7");
    // A v1 object with no join_ref decodes with a null join_ref.
    EXPECT_TRUE(v1->join_ref.is_null());

    // The inputs fail in different ways: empty, wrong arity, non-string topic, numeric ref, object
    // without topic and event, and non-JSON. Each expectation holds when at least one version
    // refuses the text.
    for (const char* bad : {"", "[1,2,3]", R"([null,null,5,"e",{}])", R"(["1",2,"t","e",{}])", "{}", "not json"})
        EXPECT_FALSE(decode_text(Vsn::v2, bad) && decode_text(Vsn::v1, bad)) << bad;
    // A v2 socket does not accept the v1 object form.
    EXPECT_FALSE(decode_text(Vsn::v2, R"({"topic":"t","event":"e"})"));  // object form on a 2.0.0 socket
}

TEST(Phoenix, DecodesBinaryBroadcastPush) {
    // Encoding 1 with empty metadata nests the JSON body under "payload" and leaves binary_payload
    // empty.
    const auto push = decode_binary(client_push("1", "3", "realtime:screen-link:abc", "nudge", "", 1, R"({"warning":true})"));
    ASSERT_TRUE(push);
    EXPECT_EQ(push->message.join_ref, "1");
    EXPECT_EQ(push->message.ref, "3");
    EXPECT_EQ(push->message.topic, "realtime:screen-link:abc");
    EXPECT_EQ(push->message.event, "broadcast");
    EXPECT_EQ(push->message.payload, (json{{"type", "broadcast"}, {"event", "nudge"}, {"payload", {{"warning", true}}}}));
    EXPECT_FALSE(push->binary_payload);

    // Encoding 0 keeps a body containing a NUL byte intact, merges the metadata key "id", and maps
    // the empty ref to null.
    const auto raw = decode_binary(client_push("", "", "t", "e", R"({"id":"x"})", 0, std::string("\x00\x01", 2)));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw->binary_payload, std::string("\x00\x01", 2));
    EXPECT_EQ(raw->message.payload["id"], "x");
    EXPECT_TRUE(raw->message.ref.is_null());
}

TEST(Phoenix, RefusesBrokenBinaryFrames) {
    const std::string good = client_push("1", "2", "topic", "nudge", "", 1, "{}");
    // Six bytes is shorter than the 7-byte header.
    EXPECT_FALSE(decode_binary(good.substr(0, 6)));
    // The full frame is 21 bytes; its lengths need 19 before the body, so a 10-byte prefix is
    // refused.
    EXPECT_FALSE(decode_binary(good.substr(0, 10)));              // lengths run past the end
    std::string kind = good;
    kind[0] = 4;
    EXPECT_FALSE(decode_binary(kind));                             // server-to-client kind
    EXPECT_FALSE(decode_binary(client_push("1", "2", "t", "e", "", 1, "{broken")));
    // Encoding 7 is outside the accepted 0 and 1.
    EXPECT_FALSE(decode_binary(client_push("1", "2", "t", "e", "", 7, "{}")));
    EXPECT_FALSE(decode_binary(client_push("1", "2", "t", "e", "[1]", 1, "{}")));  // metadata must be an object
}

TEST(Phoenix, EncodesRepliesPerVersion) {
    Message m;
    m.join_ref = "1";
    m.ref = "1";
    m.topic = "realtime:x";
    m.event = "phx_reply";
    m.payload = {{"status", "ok"}, {"response", json::object()}};
    // The v2 text is compared exactly; nlohmann::json keeps object keys sorted, so "response"
    // precedes "status".
    EXPECT_EQ(encode_text(Vsn::v2, m), R"(["1","1","realtime:x","phx_reply",{"response":{},"status":"ok"}])");
    // The v1 text is compared after parsing, so key order does not matter.
    EXPECT_EQ(json::parse(encode_text(Vsn::v1, m)),
              (json{{"topic", "realtime:x"}, {"event", "phx_reply"}, {"payload", m.payload}, {"ref", "1"}, {"join_ref", "1"}}));
}

TEST(Phoenix, EncodesUserBroadcastAsTheClientDecodesIt) {
    const auto frame = encode_user_broadcast("realtime:screen-link:abc", "nudge", json{{"warning", true}}, std::nullopt);
    ASSERT_TRUE(frame);
    const std::string& f = *frame;
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[0], 4);
    // The lengths are read as unsigned char so they compare as 0 to 255.
    const size_t topic = static_cast<unsigned char>(f[1]), event = static_cast<unsigned char>(f[2]);
    EXPECT_EQ(f[3], 0);  // metadata
    EXPECT_EQ(f[4], 1);  // JSON
    EXPECT_EQ(f.substr(5, topic), "realtime:screen-link:abc");
    EXPECT_EQ(f.substr(5 + topic, event), "nudge");
    EXPECT_EQ(json::parse(f.substr(5 + topic + event)), (json{{"warning", true}}));

    // A 256-byte topic cannot be held in a one-byte length.
    EXPECT_FALSE(encode_user_broadcast(std::string(256, 't'), "e", json::object(), std::nullopt));
}
