/*
 * Base64url coding and HMAC-SHA-256 signing and checking of compact JSON Web Tokens, all on
 * libsodium. jwt_sign and jwt_verify share hmac_sha256 over the text "header.payload" exactly as
 * it appears in the token. jwt_verify decodes each part with base64url_decode and parses header
 * and claims with the depth-limited parser. upload_token_key derives a second key from the same
 * secret.
 */
#include "jwt.hpp"

#include <sodium.h>

#include "input.hpp"

#include <vector>

namespace zelkin::backend {

std::string base64url_encode(std::string_view bytes) {
    // The computed length counts a terminating zero, so the string is cut at the first zero the
    // encoder wrote; e.g. 3 bytes give 4 characters.
    const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(cap, '\0');
    sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // Each 4 characters decode to at most 3 bytes; the extra 3 cover a trailing partial group.
    std::vector<unsigned char> buf(text.size() * 3 / 4 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    // Given an end pointer, the decoder can stop early at a character outside the alphabet, so any
    // text left unconsumed, like the '+' of "a+b/", makes the whole input invalid.
    if (end != text.data() + text.size()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

static std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_auth_hmacsha256_final(&st, mac);
    return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret) {
    // Encoded once and reused by every call, since the header never varies.
    static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    std::string signing_input = header + "." + base64url_encode(claims.dump());
    return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

bool looks_like_jwt(std::string_view token) {
    const auto first = token.find('.');
    // Needs exactly two dots with non-empty first and second parts. The signature part may be
    // empty, so "a.b." passes.
    if (first == std::string_view::npos || first == 0) return false;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    return token.find('.', second + 1) == std::string_view::npos;
}

JwtResult jwt_verify(std::string_view token, std::string_view secret, std::int64_t now_seconds,
                     bool require_exp) {
    JwtResult result;
    if (!looks_like_jwt(token)) return result;
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    const auto header_text = base64url_decode(token.substr(0, first));
    const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
    const auto signature = base64url_decode(token.substr(second + 1));
    // A part that fails to decode leaves failure at its default, malformed.
    if (!header_text || !payload_text || !signature) return result;

    const auto header = parse_json_input(*header_text);
    if (!header.is_object()) return result;
    const auto alg = header.find("alg");
    // The algorithm is checked before the signature, so "none" or HS512 is reported as
    // wrong_algorithm whatever the signature holds.
    if (alg == header.end() || !alg->is_string() || *alg != "HS256") {
        result.failure = JwtFailure::wrong_algorithm;
        return result;
    }
    // The MAC covers the first two parts as they appear in the token, never a re-encoding of the
    // parsed JSON.
    const std::string expected = hmac_sha256(secret, token.substr(0, second));
    // Sizes are compared first because sodium_memcmp takes one length; the byte comparison runs in
    // constant time.
    if (signature->size() != expected.size() ||
        sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        result.failure = JwtFailure::bad_signature;
        return result;
    }
    auto claims = parse_json_input(*payload_text);
    if (!claims.is_object()) return result;
    const auto exp = claims.find("exp");
    if (exp == claims.end()) {
        if (require_exp) return result;
    } else {
        if (!exp->is_number()) return result;
        // exp equal to now counts as expired: exp 2000 fails at now 2000 and passes at 1999. Any
        // JSON number is accepted, fractions included.
        if (exp->get<double>() <= static_cast<double>(now_seconds)) {
            result.failure = JwtFailure::expired;
            return result;
        }
    }
    result.claims = std::move(claims);
    return result;
}

std::string upload_token_key(std::string_view jwt_secret) {
    // An HMAC of a fixed label keyed by the secret, so the same secret always yields the same key.
    return base64url_encode(hmac_sha256(jwt_secret, "zelkin-backend storage upload tokens"));
}

}  // namespace zelkin::backend
