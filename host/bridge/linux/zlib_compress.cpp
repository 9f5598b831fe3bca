#include "bridge/zlib_compress.hpp"

#include <memory>

#include <libdeflate.h>

namespace zelkin::bridge {

namespace {

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::size_t zlib_compress_within(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                                 std::size_t limit) {
  thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(1));
  if (!compressor) return 0;
  // The compressor gives up (0) once the output would pass the limit.
  return libdeflate_zlib_compress(compressor.get(), input, size, output, limit);
}

}  // namespace zelkin::bridge
