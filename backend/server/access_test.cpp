/*
 * Checks access resolution against fixed project keys and a fixed clock: which role and claims
 * each apikey and bearer pair yields, the exact message and PostgREST code for each refusal, and
 * which tokens are accepted for realtime. Tokens are signed here with the project's secret unless
 * a case needs a foreign one, and their expiry is set relative to kNow.
 */
#include "access.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "jwt.hpp"

using namespace zelkin::backend;
using json = nlohmann::json;

namespace {
// Runs sodium_init during static initialization, so the library is ready before any test compares
// keys or signs tokens.
const int kSodiumReady = sodium_init();
const ProjectKeys kKeys{"sb_publishable_test_key", "sb_secret_test_key", "the-jwt-secret-of-this-data-folder-0123456789"};
// A fixed time in seconds, so "exp" values such as kNow + 60 and kNow - 1 are valid or expired no
// matter when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;

std::string token(const json& claims, const std::string& secret = kKeys.jwt_secret) { return jwt_sign(claims, secret); }
}  // namespace

// Every case must resolve to a Caller; the role, has_token and the role inside the claims all have
// to agree.
TEST(Access, KeysAndTokensPickTheRole) {
    const std::string account = token({{"sub", "11111111-1111-4111-8111-111111111111"}, {"role", "authenticated"},
                                       {"aud", "authenticated"}, {"exp", kNow + 60}});
    struct Case {
        const char* what;
        std::string apikey, authorization, role;
        bool has_token;
    } cases[] = {
        {"publishable key alone", kKeys.publishable, "", "anon", false},
        {"publishable key as bearer", kKeys.publishable, "Bearer " + kKeys.publishable, "anon", false},
        {"service key", kKeys.service, "Bearer " + kKeys.service, "service_role", true},
        {"account token", kKeys.publishable, "Bearer " + account, "authenticated", true},
        {"lower-case scheme", kKeys.publishable, "bearer " + account, "authenticated", true},
        {"token without role", kKeys.publishable, "Bearer " + token({{"exp", kNow + 60}}), "anon", false},
        {"a token as apikey", account, "", "authenticated", true},
        {"audience among several", kKeys.publishable,
         "Bearer " + token({{"role", "authenticated"}, {"aud", {"other", "authenticated"}}, {"exp", kNow + 60}}), "authenticated", true},
    };
    for (const auto& c : cases) {
        auto who = resolve_access(kKeys, c.apikey, c.authorization, kNow, true);
        ASSERT_TRUE(std::holds_alternative<Caller>(who)) << c.what;
        const auto& caller = std::get<Caller>(who);
        EXPECT_EQ(caller.role, c.role) << c.what;
        EXPECT_EQ(caller.has_token, c.has_token) << c.what;
        // A token without a role resolves to anon with claims lacking "role", which value() reads
        // as "anon".
        EXPECT_EQ(caller.claims.value("role", "anon"), c.role) << c.what;
    }
    const auto who = resolve_access(kKeys, kKeys.publishable, "Bearer " + account, kNow, true);
    EXPECT_EQ(std::get<Caller>(who).claims["sub"], "11111111-1111-4111-8111-111111111111");
}

TEST(Access, RefusesWhatThePlatformRefuses) {
    struct Case {
        const char* what;
        std::string apikey, authorization;
        std::string message;
        std::string code;  // PostgREST code, empty for gateway refusals
    } cases[] = {
        {"no key", "", "", "No API key found in request", ""},
        {"unknown key", "sb_publishable_other", "", "Invalid API key", ""},
        {"token key signed elsewhere", token({{"role", "anon"}, {"exp", kNow + 60}}, "other-secret"), "", "Invalid API key", ""},
        {"token key without expiry", token({{"role", "anon"}}), "", "Invalid API key", ""},
        {"bearer of another project", kKeys.publishable, "Bearer sb_secret_other", "Invalid JWT", "PGRST301"},
        {"forged service token", kKeys.publishable, "Bearer " + token({{"role", "service_role"}}, "guess"),
         "JWSError JWSInvalidSignature", "PGRST301"},
        {"expired", kKeys.publishable, "Bearer " + token({{"role", "authenticated"}, {"aud", "authenticated"}, {"exp", kNow - 1}}),
         "JWT expired", "PGRST303"},
        {"no expiry", kKeys.publishable, "Bearer " + token({{"role", "authenticated"}, {"aud", "authenticated"}}), "Invalid JWT", "PGRST301"},
        {"account token without audience", kKeys.publishable, "Bearer " + token({{"role", "authenticated"}, {"exp", kNow + 60}}),
         "JWT not in audience", "PGRST303"},
        {"account token for another audience", kKeys.publishable,
         "Bearer " + token({{"role", "authenticated"}, {"aud", "other"}, {"exp", kNow + 60}}), "JWT not in audience", "PGRST303"},
        {"superuser role", kKeys.publishable, "Bearer " + token({{"role", "postgres"}, {"exp", kNow + 60}}),
         "role \"postgres\" does not exist", "PGRST301"},
    };
    // Every refusal is a 401. The code is checked only for bearer failures. A forged token without
    // an expiry reports a bad signature, so the signature must be checked before the expiry. A
    // token that is not three parts, such as sb_secret_other, reports a generic invalid JWT.
    for (const auto& c : cases) {
        auto who = resolve_access(kKeys, c.apikey, c.authorization, kNow, true);
        ASSERT_TRUE(std::holds_alternative<Refusal>(who)) << c.what;
        const auto& r = std::get<Refusal>(who);
        EXPECT_EQ(r.status, 401) << c.what;
        EXPECT_EQ(r.body["message"], c.message) << c.what;
        if (!c.code.empty()) {
            EXPECT_EQ(r.body["code"], c.code) << c.what;
        }
    }
}

TEST(Access, RealtimeTokens) {
    EXPECT_TRUE(token_acceptable(kKeys, kKeys.publishable, kNow));
    EXPECT_TRUE(token_acceptable(kKeys, kKeys.service, kNow));
    EXPECT_TRUE(token_acceptable(kKeys, token({{"role", "authenticated"}, {"aud", "authenticated"}, {"exp", kNow + 1}}), kNow));
    // A token whose "exp" equals the current second already counts as expired.
    EXPECT_FALSE(token_acceptable(kKeys, token({{"role", "authenticated"}, {"aud", "authenticated"}, {"exp", kNow}}), kNow));
    EXPECT_FALSE(token_acceptable(kKeys, token({{"role", "authenticated"}, {"aud", "authenticated"}}), kNow));
    EXPECT_FALSE(token_acceptable(kKeys, token({{"role", "authenticated"}, {"aud", "other"}, {"exp", kNow + 1}}), kNow));
    EXPECT_FALSE(token_acceptable(kKeys, "", kNow));
    // A key one character short matches neither project key and does not have a token's shape.
    EXPECT_FALSE(token_acceptable(kKeys, "sb_publishable_test_ke", kNow));
}
