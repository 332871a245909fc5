#pragma once
// The header of one WebSocket frame, as a client's or a server's writer lays it out.

#include <cstddef>
#include <cstdint>

namespace tamrel {

// The most bytes a frame header takes before its masking key.
inline constexpr std::size_t maxWebSocketHeaderSize = 10;

// Writes the frame's first byte (`first`: FIN and opcode) and the payload length `size` in the
// shortest of its three forms, with the mask bit when `masked` (the masking key, four bytes, is
// the caller's to add). Returns how many bytes it wrote at `out`, at most 10.
inline std::size_t writeWebSocketHeader(std::uint8_t* out, std::uint8_t first, std::uint64_t size,
                                        bool masked) {
  const std::uint8_t mask = masked ? 0x80 : 0x00;
  std::size_t at = 0;
  out[at++] = first;
  if (size < 126) {
    out[at++] = static_cast<std::uint8_t>(mask | size);
  } else if (size <= 0xFFFF) {
    out[at++] = mask | 126;
    for (int shift = 8; shift >= 0; shift -= 8)
      out[at++] = static_cast<std::uint8_t>(size >> shift);
  } else {
    out[at++] = mask | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[at++] = static_cast<std::uint8_t>(size >> shift);
  }
  return at;
}

}  // namespace tamrel
