/*
 * Checks a detached minisign signature over a byte span with libsodium, returning nothing on
 * success or a reason text. Both settings are Base64 of small text files whose lines hold further
 * Base64. The checks run in a fixed order: the shape of both files, then the algorithm and key id,
 * then the Ed25519 signature over the bytes or their BLAKE2b hash, and last the global signature
 * that binds the trusted comment. The comment is handed out only after every check passes.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

namespace zelkin::shell {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Each 4 Base64 characters give at most 3 bytes, and the extra 3 cover a short tail, so 10
  // characters get a 9-byte buffer.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The end pointer must reach the text's end, so a stray character rejects the whole value rather
  // than leaving a truncated result.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a small text file, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A final line end adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three,
  // keeping the empty middle one.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The view borrows the vector's storage, so views that lines() makes from it stay valid only while
// that vector lives.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

std::optional<PublicKey> read_public_key(std::string_view setting) {
  auto file = base64(setting);
  if (!file) return std::nullopt;
  auto text_lines = lines(as_text(*file));
  // The first line is a comment; the key is the first line after it.
  if (text_lines.size() < 2) return std::nullopt;
  auto raw = base64(text_lines[1]);
  // The key line is 2 algorithm bytes, the 8-byte id and the 32-byte Ed25519 key, 42 bytes in all.
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return key;
}

}  // namespace

std::optional<std::string> minisign_problem(std::string_view public_key_setting, std::string_view signature_base64,
                                            std::span<const std::uint8_t> bytes, std::string* trusted_comment) {
  // sodium_init returns 0, or 1 when libsodium has already started, so only a negative result
  // means failure and calling it on every check is allowed.
  if (sodium_init() < 0) return "the signature could not be checked (libsodium did not start)";
  auto key = read_public_key(public_key_setting);
  if (!key) return "the compiled-in update public key is not a minisign public key";

  auto file = base64(signature_base64);
  if (!file) return "the update signature is not Base64";
  auto sig_lines = lines(as_text(*file));
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The first line, the untrusted comment, is never read; the third line must start with the
  // trusted-comment prefix.
  if (sig_lines.size() < 4 || sig_lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return "the update signature is not a minisign signature file";
  }
  auto signature = base64(sig_lines[1]);
  auto global = base64(sig_lines[3]);
  // The signature line decodes to 2 algorithm bytes, the 8-byte key id and 64 signature bytes (74
  // in all); the global line decodes to a bare 64 bytes.
  if (!signature || signature->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return "the update signature is not a minisign signature file";
  }
  const std::uint8_t* algorithm = signature->data();
  // "ED" signs the 64-byte BLAKE2b hash of the bytes and "Ed" the bytes themselves; the key's own
  // algorithm bytes must be "Ed" either way.
  const bool prehashed = algorithm[0] == 'E' && algorithm[1] == 'D';
  if (!prehashed && !(algorithm[0] == 'E' && algorithm[1] == 'd')) return "the update signature's algorithm is unknown";
  if (std::memcmp(signature->data() + 2, key->id.data(), kKeyIdBytes) != 0) {
    return "the update is signed with another key than this program's";
  }
  const std::uint8_t* sig = signature->data() + 2 + kKeyIdBytes;

  int verified;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, bytes.data(), bytes.size(), key->key.data());
  }
  if (verified != 0) return "the update's signature does not match its contents";

  // The global signature covers the signature and the trusted comment, so neither can be swapped.
  std::string_view comment = sig_lines[2].substr(kTrusted.size());
  // The global message is the 64 raw signature bytes followed by the comment without its prefix,
  // so a comment taken from another signature fails here.
  std::vector<std::uint8_t> signed_comment(sig, sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key->key.data()) != 0) {
    return "the update signature's trusted comment does not match its global signature";
  }
  // The comment is written only after both signatures pass, so any failure leaves the caller's
  // string as it was.
  if (trusted_comment) trusted_comment->assign(comment);
  return std::nullopt;
}

}  // namespace zelkin::shell
