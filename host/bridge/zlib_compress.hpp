#pragma once
// One platform service of the bridge: compression into the zlib format (RFC 1950), which the page
// inflates with DecompressionStream("deflate"). libdeflate on Linux, zlib on Windows.
#include <cstddef>
#include <cstdint>

namespace zelkin::bridge {

// Compresses `size` bytes at the fastest level into `output`, which holds `limit` bytes. Returns
// the compressed size, or 0 when it would not fit in `limit` or the compressor is not available.
// Safe on any thread (each thread keeps its own compressor).
std::size_t zlib_compress_within(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                                 std::size_t limit);

// The same as one segment of raw deflate (RFC 1951) that ends with a sync flush and no final
// block: segments made this way, one after another, are one valid raw deflate stream, and each
// refers only to its own bytes. zlib on every platform.
std::size_t flushed_deflate_within(const std::uint8_t* input, std::size_t size, std::uint8_t* output,
                                   std::size_t limit);

}  // namespace zelkin::bridge
