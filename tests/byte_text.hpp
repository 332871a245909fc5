#pragma once
// Bytes to text and back, for tests that compare payloads as text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::testing {

inline std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tamrel::testing
