#pragma once
// Checks a detached minisign signature (Ed25519; "Ed" over the bytes, "ED" over their BLAKE2b-512
// hash), its key id, and the global signature that binds the trusted comment.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelkin::shell {

// `public_key_setting`: Base64 of the two-line public-key file. `signature_base64`: Base64 of the
// signature file. Nothing when the bytes are signed by that key; otherwise the reason. On success
// `trusted_comment`, when given, receives the comment the global signature vouches for.
std::optional<std::string> minisign_problem(std::string_view public_key_setting, std::string_view signature_base64,
                                            std::span<const std::uint8_t> bytes,
                                            std::string* trusted_comment = nullptr);

}  // namespace zelkin::shell
