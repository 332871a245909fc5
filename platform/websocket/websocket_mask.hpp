#pragma once
// The XOR of a WebSocket frame's payload with its four-byte masking key, eight bytes at a time:
// what a client does to the frames it sends, and a server to the frames it receives.

#include <cstdint>
#include <cstring>
#include <span>

namespace tamrel {

// Writes `payload` XORed with `key` (the key's first byte on the payload's first) to `out`, which
// may be the payload itself.
inline void applyWebSocketMask(std::span<const std::uint8_t> payload, const std::uint8_t* key,
                               std::uint8_t* out) {
  std::uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = key[i & 3];
  std::uint64_t wide;
  std::memcpy(&wide, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= wide;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < payload.size(); ++i) out[i] = payload[i] ^ key[i & 3];
}

// The same in place.
inline void applyWebSocketMask(std::span<std::uint8_t> bytes, const std::uint8_t* key) {
  applyWebSocketMask(bytes, key, bytes.data());
}

}  // namespace tamrel
