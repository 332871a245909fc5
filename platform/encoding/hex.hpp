#pragma once
// Lower-case hexadecimal, two digits per byte in byte order. Decoding accepts lower-case digits
// only, as every identifier and digest of the system is written: upper-case text is refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

std::string hexEncode(std::span<const std::uint8_t> bytes);
std::string hexEncode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

}  // namespace tamrel
