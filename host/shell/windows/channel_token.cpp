/*
 * Makes a channel token from 32 bytes of the system's preferred random generator, written as 64
 * lowercase hex digits, high nibble first.
 */
#include <windows.h>
#include <bcrypt.h>

#include <array>

#include "page_server.hpp"

namespace zelkin::shell::windows {

std::string random_channel_token() {
  std::array<unsigned char, 32> bytes{};
  // An empty string means the generator failed.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace zelkin::shell::windows
