// Hostile input to the pure parsers: each case once crashed, looped or was
// taken as valid.
#include "input.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "phoenix.hpp"
#include "storage.hpp"

using namespace zelkin::backend;

TEST(Input, DepthIsCountedOutsideStrings) {
    struct Case {
        std::string text;
        size_t depth;
    } cases[] = {
        {"1", 0},
        {"{\"a\":[1,{\"b\":2}]}", 3},
        {"\"[[[[\"", 0},
        {"[\"\\\"[[\"]", 1},
        {"]]]][", 1},
    };
    // In the fourth case an escaped quote sits inside the string, so the brackets after it are
    // still string text and only the outer array counts.
    for (const auto& c : cases) EXPECT_EQ(json_depth(c.text), c.depth) << c.text;
}

TEST(Input, RefusesWhatOnceBrokeTheServer) {
    // A recursive parser would recurse once for each of half a million levels; json_depth refuses
    // the text after 65 brackets.
    const std::string deep = std::string(500000, '[') + std::string(500000, ']');
    // The same brackets inside one string are plain text and must parse.
    const std::string deep_string_only = "\"" + std::string(500000, '[') + "\"";
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"500 000 levels of arrays", deep, false},
        {"65 levels", std::string(65, '[') + std::string(65, ']'), false},
        {"64 levels", std::string(64, '[') + std::string(64, ']'), true},
        {"brackets inside a string", deep_string_only, true},
        {"not UTF-8 inside a string", "\"\xff\xfe\"", false},
        {"truncated", "{\"a\":", false},
    };
    // 64 is kMaxJsonDepth, so 64 levels parse and 65 are refused.
    for (const auto& c : cases) EXPECT_EQ(!parse_json_input(c.text).is_discarded(), c.parses) << c.name;
}

TEST(Input, TypedFieldsIgnoreOtherTypes) {
    const auto j = nlohmann::json::parse(R"({"email": 5, "refresh_token": ["x"], "private": "yes", "name": "sam", "on": true})");
    EXPECT_FALSE(text_field(j, "email"));
    EXPECT_FALSE(text_field(j, "refresh_token"));
    EXPECT_FALSE(bool_field(j, "private"));
    EXPECT_EQ(text_field(j, "name"), "sam");
    EXPECT_EQ(bool_field(j, "on"), true);
    // A value that is not an object gives nothing rather than throwing.
    EXPECT_FALSE(text_field(nlohmann::json(5), "name"));
    // A field of another type gives an empty object, not the number it holds.
    EXPECT_TRUE(object_field(j, "email").is_object());
}

TEST(Input, RangesDoNotWrap) {
    constexpr size_t max = std::numeric_limits<size_t>::max();
    EXPECT_TRUE(fits(0, 10, 10));
    EXPECT_FALSE(fits(1, 10, 10));
    // 5 + (max - 2) wraps to 2, which a naive at + n <= size would accept. fits compares n with
    // size - at, which is 5, instead.
    EXPECT_FALSE(fits(5, max - 2, 10));
    // An offset past the end is refused even for an empty range, which also keeps size - at from
    // wrapping.
    EXPECT_FALSE(fits(11, 0, 10));
}

TEST(Input, EnvelopeWithAHugeLengthEnds) {
    // Lengths at and near the top of the 64-bit range, where adding them to an offset wraps. The
    // body holds only one byte after the header, so each must be refused.
    for (const char* length : {"18446744073709551615", "18446744073709551610", "9223372036854775808"}) {
        const std::string body = std::string("{}\n{\"length\":") + length + "}\nx";
        EXPECT_FALSE(parse_envelope(body)) << length;
    }
}

TEST(Input, BinaryPushNamesMustBeUtf8) {
    auto frame = [](std::string topic, std::string event) {
        std::string f;
        f += static_cast<char>(3);
        f += static_cast<char>(0);
        f += static_cast<char>(0);
        // Topic and event lengths are written as single bytes, so this helper serves only names
        // under 256 bytes.
        f += static_cast<char>(topic.size());
        f += static_cast<char>(event.size());
        f += static_cast<char>(0);
        f += static_cast<char>(1);
        return f + topic + event + "{}";
    };
    EXPECT_TRUE(phoenix::decode_binary(frame("realtime:a", "nudge")));
    // Invalid UTF-8 in the topic, and then in the event, makes decode_binary give nothing.
    EXPECT_FALSE(phoenix::decode_binary(frame("realtime:\xff", "nudge")));
    EXPECT_FALSE(phoenix::decode_binary(frame("realtime:a", "\xc3")));
}
