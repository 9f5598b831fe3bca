/*
 * Unit tests of the token helpers: base64url round trips, a known HS256 vector, acceptance of
 * tokens signed here, and one case per refusal. Each refusal case checks both that no claims come
 * back and which JwtFailure is reported.
 */
#include "jwt.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace zelkin::backend;
using json = nlohmann::json;

namespace {
// Runs sodium_init during static initialisation, before any test uses libsodium.
const int kSodiumReady = sodium_init();
const std::string kSecret = "a-secret-of-the-data-folder-that-is-long-enough";

// A token with a chosen header, signed or not, for the refusal cases.
std::string forge(const json& header, const json& claims, const std::string& signature) {
    // Encodes header and claims as given and appends the signature text untouched, so a case can
    // carry any algorithm or signature.
    return base64url_encode(header.dump()) + "." + base64url_encode(claims.dump()) + "." + signature;
}
}  // namespace

TEST(Jwt, Base64UrlRoundTripsWithoutPadding) {
    // Lengths 0 to 3 cover every remainder modulo 3, and the last input has a zero byte and high
    // bytes.
    for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00?", 4)}) {
        const auto enc = base64url_encode(s);
        EXPECT_EQ(enc.find('='), std::string::npos);
        EXPECT_EQ(enc.find('+'), std::string::npos);
        ASSERT_TRUE(base64url_decode(enc).has_value());
        EXPECT_EQ(*base64url_decode(enc), s);
    }
    // '+' and '/' belong to standard base64, not to the URL-safe alphabet.
    EXPECT_FALSE(base64url_decode("a+b/").has_value());
}

TEST(Jwt, KnownVectorMatchesIndependentSigner) {
    // HS256 of {"alg":"HS256","typ":"JWT"}.{"sub":"1234567890"} with key "secret", as Node's crypto computes it.
    const std::string token = jwt_sign({{"sub", "1234567890"}}, "secret");
    // Compares with a token from another implementation, so both the exact header text and the
    // byte-for-byte encoding matter.
    EXPECT_EQ(token,
              "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
              "Rq8IxqeX7eA6GgYxlcHdPFVRNFFZc5rEI3MQTZZbK3I");
}

TEST(Jwt, VerifiesOwnTokens) {
    const auto token = jwt_sign({{"sub", "u1"}, {"role", "authenticated"}, {"exp", 2000}}, kSecret);
    // now 1000 lies before exp 2000.
    const auto r = jwt_verify(token, kSecret, 1000);
    ASSERT_TRUE(r.claims.has_value());
    EXPECT_EQ((*r.claims)["sub"], "u1");
}

TEST(Jwt, RefusesBadTokens) {
    const auto good = jwt_sign({{"url", "b/p"}, {"exp", 2000}}, kSecret);
    struct Case {
        const char* what;
        std::string token;
        JwtFailure failure;
        bool require_exp = false;
        std::int64_t now = 1000;
    };
    const Case cases[] = {
        {"other secret", jwt_sign({{"exp", 2000}}, "another-secret"), JwtFailure::bad_signature},
        {"expired", good, JwtFailure::expired, false, 2000},
        {"alg none", forge({{"alg", "none"}}, {{"exp", 2000}}, ""), JwtFailure::wrong_algorithm},
        {"alg none signed", forge({{"alg", "none"}}, {{"exp", 2000}}, "eA"), JwtFailure::wrong_algorithm},
        {"signature not base64", forge({{"alg", "HS256"}}, {{"exp", 2000}}, "x"), JwtFailure::malformed},
        {"alg HS512", forge({{"alg", "HS512"}}, {{"exp", 2000}}, "abc"), JwtFailure::wrong_algorithm},
        {"two parts", "abc.def", JwtFailure::malformed},
        {"four parts", good + ".x", JwtFailure::malformed},
        {"tampered claims", good.substr(0, good.find('.') + 1) + base64url_encode(R"({"url":"b/q","exp":2000})") +
                                good.substr(good.rfind('.')),
         JwtFailure::bad_signature},
        {"missing exp when required", jwt_sign({{"url", "b/p"}}, kSecret), JwtFailure::malformed, true},
        {"exp not a number", jwt_sign({{"exp", "2000"}}, kSecret), JwtFailure::malformed},
    };
    for (const auto& c : cases) {
        const auto r = jwt_verify(c.token, kSecret, c.now, c.require_exp);
        EXPECT_FALSE(r.claims.has_value()) << c.what;
        EXPECT_EQ(r.failure, c.failure) << c.what;
    }
}

TEST(Jwt, TellsTokensFromKeys) {
    EXPECT_TRUE(looks_like_jwt("a.b.c"));
    EXPECT_FALSE(looks_like_jwt("sb_publishable_zelkin_local_development"));
    EXPECT_FALSE(looks_like_jwt("a..c"));
    EXPECT_FALSE(looks_like_jwt(".b.c"));
}

