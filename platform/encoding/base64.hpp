#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet without.
//
// Decoding is strict: only the alphabet's characters are accepted (no whitespace, no line
// breaks, nothing skipped), standard Base64 must carry its padding (length a multiple of 4,
// "=" only as the last one or two characters), base64url must carry none, and the unused low
// bits of the last character must be zero, so every byte string has exactly one accepted text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// "-" and "_" in place of "+" and "/", and no "=" padding.
std::string base64URLEncode(std::span<const std::uint8_t> bytes);
std::string base64URLEncode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text);

}  // namespace tamrel
