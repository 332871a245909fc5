#pragma once
// The XOR of a WebSocket frame's payload with its four-byte masking key, eight bytes at a time:
// what the lab double does to the phone's frames, and the tunnel benches' relays to theirs.

#include <cstdint>
#include <cstring>
#include <span>

namespace tamrel {

// XORs `bytes` with `key`, the key's first byte on the first byte.
inline void applyWebSocketMask(std::span<std::uint8_t> bytes, const std::uint8_t* key) {
  std::uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = key[i & 3];
  std::uint64_t wide;
  std::memcpy(&wide, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    word ^= wide;
    std::memcpy(bytes.data() + i, &word, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] ^= key[i & 3];
}

}  // namespace tamrel
