#include "bridge/zlib_compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace zelkin::bridge {

namespace {

// One deflate stream per thread, reset between replies: setting one up costs far more than a reset.
struct Stream {
  z_stream z{};
  bool ready = false;
  Stream() { ready = deflateInit(&z, Z_BEST_SPEED) == Z_OK; }
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

}  // namespace

std::size_t zlib_compress_within(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                                 std::size_t limit) {
  // zlib counts in 32 bits; a reply that large is sent as it is.
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  if (size > kMax) return 0;
  limit = std::min(limit, kMax);
  thread_local Stream stream;
  if (!stream.ready || deflateReset(&stream.z) != Z_OK) return 0;
  stream.z.next_in = const_cast<Bytef*>(input);
  stream.z.avail_in = static_cast<uInt>(size);
  stream.z.next_out = output;
  stream.z.avail_out = static_cast<uInt>(limit);
  // Z_STREAM_END only when the whole stream fit; otherwise the output ran out.
  if (deflate(&stream.z, Z_FINISH) != Z_STREAM_END) return 0;
  return limit - stream.z.avail_out;
}

}  // namespace zelkin::bridge
