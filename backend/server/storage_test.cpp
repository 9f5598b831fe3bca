/*
 * Checks the pure helpers declared in storage.hpp. Key parsing must accept cleaned and
 * percent-decoded keys and refuse any that could leave the bucket folder. The upload form must
 * pick its file part in the declared order, and envelopes must parse items with and without a
 * length.
 */
#include "storage.hpp"

#include <gtest/gtest.h>

using namespace zelkin::backend;

TEST(StorageKeys, AcceptsCleanKeys) {
    struct Case {
        const char* in;
        const char* bucket;
        const char* path;
    } cases[] = {
        {"dispute-videos/abc/123.zisnap", "dispute-videos", "abc/123.zisnap"},
        {"dispute-videos//abc///x/", "dispute-videos", "abc/x"},
        {"b/with%20space.bin", "b", "with space.bin"},
        {"b/%C3%A9t%C3%A9", "b", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const auto key = parse_object_key(c.in);
        ASSERT_TRUE(key) << c.in;
        EXPECT_EQ(key->bucket, c.bucket);
        EXPECT_EQ(key->path, c.path);
    }
}

TEST(StorageKeys, RefusesKeysThatCouldEscape) {
    // The bad keys cover literal and encoded dot segments, an encoded slash inside a segment, NUL,
    // literal and encoded backslashes, a missing path, a bucket starting with a dot, an invalid
    // byte, a space in the bucket and an encoded newline.
    for (const char* bad : {"b/../x", "b/%2E%2E/x", "../b/x", "b/./x", "b/a%2Fb", "b/a%00b", "b/a\\b", "b/a%5Cb",
                            "b", "b/", ".hidden/x", "b/%FF", "bu cket/x", "b/a%0Ab"})
        EXPECT_FALSE(parse_object_key(bad).has_value()) << bad;
}

TEST(StorageForm, PicksTheFilePart) {
    // A part with a filename wins even though its name is empty.
    const std::vector<FormPart> js = {{"cacheControl", std::nullopt, "", "3600"}, {"", std::string("blob"), "application/octet-stream", "DATA"}};
    ASSERT_NE(upload_file_part(js), nullptr);
    EXPECT_EQ(upload_file_part(js)->body, "DATA");

    const std::vector<FormPart> unnamed = {{"cacheControl", std::nullopt, "", "3600"}, {"", std::nullopt, "", "D2"}};
    EXPECT_EQ(upload_file_part(unnamed)->body, "D2");

    // No filename and no empty name: the only part not named cacheControl or metadata is chosen.
    const std::vector<FormPart> other = {{"cacheControl", std::nullopt, "", "3600"}, {"file", std::nullopt, "", "D3"}};
    EXPECT_EQ(upload_file_part(other)->body, "D3");

    const std::vector<FormPart> none = {{"cacheControl", std::nullopt, "", "3600"}};
    EXPECT_EQ(upload_file_part(none), nullptr);
}

TEST(Envelope, ParsesItemsWithAndWithoutLength) {
    // The first item declares length 25, exactly the bytes of its JSON payload, so that payload is
    // taken by count. The attachment has no length, so its payload runs to the next newline.
    const std::string body =
        "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\",\"sent_at\":\"2026-01-01T00:00:00Z\"}\n"
        "{\"type\":\"event\",\"length\":25}\n"
        "{\"message\":\"line\\nbreak\"}\n"
        "{\"type\":\"attachment\"}\n"
        "plain text\n";
    const auto env = parse_envelope(body);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->header["event_id"], "9ec79c33ec9942ab8353589fcb2e04dc");
    ASSERT_EQ(env->items.size(), 2u);
    EXPECT_EQ(env->items[0].payload, "{\"message\":\"line\\nbreak\"}");
    EXPECT_EQ(env->items[1].payload, "plain text");
    const auto j = envelope_to_json(*env);
    // envelope_to_json parses JSON payloads, turning the escaped newline into a real one; a
    // non-JSON payload stays a string.
    EXPECT_EQ(j["items"][0]["payload"]["message"], "line\nbreak");
    EXPECT_EQ(j["items"][1]["payload"], "plain text");
}

TEST(Envelope, RefusesBrokenOnes) {
    // Refused in turn: an empty body, a header that is not JSON, a declared length beyond the
    // body's end, and an item header that is an array.
    EXPECT_FALSE(parse_envelope(""));
    EXPECT_FALSE(parse_envelope("not json\n"));
    EXPECT_FALSE(parse_envelope("{}\n{\"type\":\"event\",\"length\":100}\n{}"));
    EXPECT_FALSE(parse_envelope("{}\n[1]\n{}"));
}
