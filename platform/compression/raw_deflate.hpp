#pragma once
// Raw DEFLATE (RFC 1951): no zlib or gzip wrapper around the compressed blocks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamrel::compression {

// Inflates `source` into `destination` in one call and returns the number of bytes written from
// the start of `destination`. The caller passes a zero-filled buffer whose size is the most it
// accepts; nothing is ever written beyond it. The count tells how the stream went:
// - a complete stream that fits: its inflated length (bytes after its final block are ignored);
// - a stream that inflates to more than the buffer: destination.size(), the buffer filled;
// - a stream that is corrupt (invalid block type, code or distance) or cut short (the input
//   ends before its final block): 0, and the bytes written before the fault are zeroed again,
//   so the buffer is as it was given.
// A caller that knows the exact length passes one spare byte of capacity: a count equal to the
// expected length then means the stream was neither shorter nor longer.
std::size_t inflateRaw(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source);

// Compresses `source` as one raw DEFLATE stream at zlib's `level` (0 to 9, default 6). A level
// out of range fails with tamrel::Error, domain "TamrelCompression".
std::vector<std::uint8_t> deflateRaw(std::span<const std::uint8_t> source, int level = 6);

}  // namespace tamrel::compression
