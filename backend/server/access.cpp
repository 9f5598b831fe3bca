/*
 * Decides which database role and claims a request gets, or refuses it with a 401 body. The apikey
 * has to be one of the project's two keys or a token signed with the project secret. After that,
 * the bearer value from the Authorization header, or the apikey when there is none, is classified
 * again to pick the role: the publishable key maps to anon, the service key to service_role, and a
 * verified token to its own role. token_acceptable applies the same key and token checks to a
 * realtime token, without choosing a role.
 */
#include "access.hpp"

#include <sodium.h>
#include <strings.h>

#include "jwt.hpp"

namespace zelkin::backend {

namespace {
// An empty project key never matches, so an unset key cannot admit anything. The size check comes
// first because sodium_memcmp compares a fixed number of bytes from both buffers.
bool same(std::string_view a, const std::string& b) {
    return !b.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Token failures take PostgREST's error shape when the caller asks for it; otherwise the body
// carries only the message.
Refusal refusal(bool postgrest, const std::string& code, const std::string& message) {
    if (postgrest) return {401, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}};
    return {401, {{"message", message}}};
}

// A signed-in user's token is meant for the project's API: its "aud" must name "authenticated".
bool audience_fits(const nlohmann::json& claims) {
    // Only tokens whose role is "authenticated" are held to the audience rule; tokens with any
    // other role or no role pass. "aud" may be a single string or an array in which one entry has
    // to match.
    const auto role = claims.find("role");
    if (role == claims.end() || !role->is_string() || role->get<std::string>() != "authenticated") return true;
    const auto aud = claims.find("aud");
    if (aud == claims.end()) return false;
    if (aud->is_string()) return aud->get<std::string>() == "authenticated";
    if (!aud->is_array()) return false;
    for (const auto& a : *aud)
        if (a.is_string() && a.get<std::string>() == "authenticated") return true;
    return false;
}
}  // namespace

KeyKind classify_key(const ProjectKeys& keys, std::string_view key) {
    if (key.empty()) return KeyKind::none;
    if (same(key, keys.publishable)) return KeyKind::publishable;
    if (same(key, keys.service)) return KeyKind::service;
    if (looks_like_jwt(key)) return KeyKind::token;
    return KeyKind::invalid;
}

std::variant<Caller, Refusal> resolve_access(const ProjectKeys& keys, const std::string& apikey,
                                             const std::string& authorization, std::int64_t now, bool postgrest) {
    const KeyKind api_kind = classify_key(keys, apikey);
    if (api_kind == KeyKind::none)
        return Refusal{401, {{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}}};
    // An apikey that is a token must verify here as well; otherwise a token signed with another
    // secret, or one without an expiry, would be let through as a key.
    if (api_kind == KeyKind::invalid || (api_kind == KeyKind::token && !jwt_verify(apikey, keys.jwt_secret, now, true).claims))
        return Refusal{401, {{"message", "Invalid API key"}}};

    std::string bearer;
    // The scheme is matched case-insensitively and has to be followed by a value: "bearer abc"
    // gives "abc", while "Bearer " alone yields an empty value, so the apikey is used instead.
    if (authorization.size() > 7 && strncasecmp(authorization.c_str(), "bearer ", 7) == 0) bearer = authorization.substr(7);
    if (bearer.empty()) bearer = apikey;
    switch (classify_key(keys, bearer)) {
        case KeyKind::publishable:
            return Caller{"anon", {{"role", "anon"}, {"iss", "supabase"}}, false};
        case KeyKind::service:
            return Caller{"service_role", {{"role", "service_role"}, {"iss", "supabase"}}, true};
        case KeyKind::token: {
            // Every token expires: one without "exp" is refused, as the hosted auth service never issues one.
            auto result = jwt_verify(bearer, keys.jwt_secret, now, true);
            if (!result.claims) {
                switch (result.failure) {
                    case JwtFailure::expired: return refusal(postgrest, "PGRST303", "JWT expired");
                    case JwtFailure::bad_signature: return refusal(postgrest, "PGRST301", "JWSError JWSInvalidSignature");
                    case JwtFailure::wrong_algorithm:
                        return refusal(postgrest, "PGRST301", "Wrong or unsupported encoding algorithm");
                    default: return refusal(postgrest, "PGRST301", "Invalid JWT");
                }
            }
            if (!audience_fits(*result.claims)) return refusal(postgrest, "PGRST303", "JWT not in audience");
            const auto role_it = result.claims->find("role");
            const std::string role = role_it != result.claims->end() && role_it->is_string() ? role_it->get<std::string>() : "anon";
            // Only the API roles: a token naming another role must not reach SET ROLE.
            if (role != "anon" && role != "authenticated" && role != "service_role")
                return refusal(postgrest, "PGRST301", "role \"" + role + "\" does not exist");
            // A verified token whose role is anon, or that has no role, counts as no credential at
            // all, just like the publishable key.
            return Caller{role, *result.claims, role != "anon"};
        }
        default:
            return refusal(postgrest, "PGRST301", "Invalid JWT");
    }
}

// Unlike resolve_access, this does not restrict the token's role to the three API roles.
bool token_acceptable(const ProjectKeys& keys, const std::string& token, std::int64_t now) {
    switch (classify_key(keys, token)) {
        case KeyKind::publishable:
        case KeyKind::service:
            return true;
        case KeyKind::token: {
            const auto result = jwt_verify(token, keys.jwt_secret, now, true);
            return result.claims && audience_fits(*result.claims);
        }
        default:
            return false;
    }
}

}  // namespace zelkin::backend
