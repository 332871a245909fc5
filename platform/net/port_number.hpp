#pragma once
// Reads the digits of a URL's port. The URL grammar allows any number of digits; a port is 16
// bits, so a number above 65,535 is no port at all rather than one taken modulo 65,536.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamrel {

// The port written as `digits` (decimal, leading zeros allowed); none when the text is empty,
// holds anything but digits or names a number above 65,535.
inline std::optional<std::uint16_t> portNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tamrel
