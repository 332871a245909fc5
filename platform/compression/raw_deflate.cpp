#include "platform/compression/raw_deflate.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <zlib.h>

#include "platform/errors/error.hpp"

namespace tamrel::compression {
namespace {

// Negative window bits select raw DEFLATE: no zlib header or checksum.
constexpr int rawWindowBits = -15;

// zlib counts in unsigned int; larger spans are fed in pieces.
uInt piece(std::size_t remaining) {
  return static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX));
}

}  // namespace

std::size_t inflateRaw(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
  if (destination.empty()) return 0;
  z_stream stream{};
  if (inflateInit2(&stream, rawWindowBits) != Z_OK) return 0;

  std::size_t consumed = 0;
  std::size_t produced = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0) {
      if (consumed == source.size()) break;  // input ended before the final block
      stream.next_in = const_cast<Bytef*>(source.data() + consumed);
      stream.avail_in = piece(source.size() - consumed);
      consumed += stream.avail_in;
    }
    if (stream.avail_out == 0) {
      if (produced == destination.size()) break;  // buffer full: the stream is longer
      stream.next_out = destination.data() + produced;
      stream.avail_out = piece(destination.size() - produced);
      produced += stream.avail_out;
    }
    status = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only says no progress was possible with what is left; the checks above decide.
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  // `produced` counted whole output pieces handed to zlib; take back what it did not fill.
  produced -= stream.avail_out;
  inflateEnd(&stream);

  bool complete = status == Z_STREAM_END;
  bool full = produced == destination.size();
  if (complete || full) return produced;
  // Corrupt or cut short: give the buffer back as it came.
  std::memset(destination.data(), 0, produced);
  return 0;
}

std::vector<std::uint8_t> deflateRaw(std::span<const std::uint8_t> source, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, rawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("TamrelCompression", 1, "Raw DEFLATE takes a level from 0 to 9, not " + std::to_string(level) + ".");
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(source.size())));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && consumed < source.size()) {
      stream.next_in = const_cast<Bytef*>(source.data() + consumed);
      stream.avail_in = piece(source.size() - consumed);
      consumed += stream.avail_in;
    }
    if (stream.avail_out == 0) {
      if (produced == out.size()) out.resize(out.size() + out.size() / 2 + 64);
      stream.next_out = out.data() + produced;
      stream.avail_out = piece(out.size() - produced);
      produced += stream.avail_out;
    }
    status = deflate(&stream, consumed == source.size() ? Z_FINISH : Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      deflateEnd(&stream);
      throw Error("TamrelCompression", 2, "Raw DEFLATE compression failed.");
    }
  }
  produced -= stream.avail_out;
  deflateEnd(&stream);
  out.resize(produced);
  return out;
}

}  // namespace tamrel::compression
