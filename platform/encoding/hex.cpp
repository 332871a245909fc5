/*
 * Converts bytes to and from lower-case hex, two characters per byte, high nibble first.
 */
#include "platform/encoding/hex.hpp"

namespace tamrel {
namespace {

constexpr char digits[] = "0123456789abcdef";

// Upper-case letters give -1, so decoding rejects them.
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  return hexEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  // An odd length would leave half a byte.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = lowerHexValue(text[i]);
    const int lo = lowerHexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a5" gives hi 10 and lo 5, so 0xA5.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tamrel
