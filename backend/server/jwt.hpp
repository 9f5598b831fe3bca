// HS256 JSON Web Tokens: the account tokens of the auth stand-in and the
// signed-upload tokens of storage share one per-data-folder secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelkin::backend {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// Signs the claims with HMAC-SHA-256; the header is always {"alg":"HS256","typ":"JWT"}.
std::string jwt_sign(const nlohmann::json& claims, std::string_view secret);

enum class JwtFailure { malformed, wrong_algorithm, bad_signature, expired };

struct JwtResult {
    std::optional<nlohmann::json> claims;  // set when the token is good
    JwtFailure failure = JwtFailure::malformed;
};

// Checks structure, algorithm (HS256 only: "none" and others are refused),
// signature (constant time) and, when present, "exp" against now_seconds.
// require_exp makes a token without "exp" count as malformed.
JwtResult jwt_verify(std::string_view token, std::string_view secret, std::int64_t now_seconds,
                     bool require_exp = false);

// The key of storage upload tokens, derived from the folder's secret so that it
// needs no storing of its own, and useless for anything the secret signs.
std::string upload_token_key(std::string_view jwt_secret);

// Whether the text has the three-part shape of a JWT (to tell a token from an API key).
bool looks_like_jwt(std::string_view token);

}  // namespace zelkin::backend
