#include "bridge/zlib_compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace zelkin::bridge {

namespace {

// One raw deflate stream per thread, reset between replies.
struct RawStream {
  z_stream z{};
  bool ready = false;
  RawStream() { ready = deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~RawStream() {
    if (ready) deflateEnd(&z);
  }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
};

}  // namespace

std::size_t flushed_deflate_within(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                                   std::size_t limit) {
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  if (size > kMax) return 0;
  limit = std::min(limit, kMax);
  thread_local RawStream stream;
  if (!stream.ready || deflateReset(&stream.z) != Z_OK) return 0;
  stream.z.next_in = const_cast<Bytef*>(input);
  stream.z.avail_in = static_cast<uInt>(size);
  stream.z.next_out = output;
  stream.z.avail_out = static_cast<uInt>(limit);
  // A sync flush ends on a byte boundary with no final block, so the page's one long-lived
  // inflater takes segment after segment. Output left unwritten means it did not fit.
  if (deflate(&stream.z, Z_SYNC_FLUSH) != Z_OK || stream.z.avail_in != 0 || stream.z.avail_out == 0) return 0;
  return limit - stream.z.avail_out;
}

}  // namespace zelkin::bridge
