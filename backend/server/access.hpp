// Who a request speaks for, decided as the hosted API gateway and PostgREST
// decide it: the apikey must be one of the project's keys; the bearer value
// (or else the apikey) picks the database role and the claims it sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace zelkin::backend {

struct ProjectKeys {
    std::string publishable;
    std::string service;
    std::string jwt_secret;
};

enum class KeyKind { none, publishable, service, token, invalid };

// Constant-time comparison with the project's keys; a three-part text counts as a token.
KeyKind classify_key(const ProjectKeys& keys, std::string_view key);

struct Caller {
    std::string role;        // anon, authenticated or service_role
    nlohmann::json claims;   // what request.jwt.claims holds
    bool has_token = false;  // an account or service credential rather than the anonymous key
};

struct Refusal {
    int status = 401;
    nlohmann::json body;
};

// apikey: the header or query value (empty when absent); authorization: the header (empty when absent).
// postgrest_errors picks PostgREST's error body for token failures.
std::variant<Caller, Refusal> resolve_access(const ProjectKeys& keys, const std::string& apikey,
                                             const std::string& authorization, std::int64_t now_seconds,
                                             bool postgrest_errors);

// Whether a realtime access token is good: a project key or a valid token.
bool token_acceptable(const ProjectKeys& keys, const std::string& token, std::int64_t now_seconds);

}  // namespace zelkin::backend
