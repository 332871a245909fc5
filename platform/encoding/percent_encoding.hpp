#pragma once
// Percent-encoding (RFC 3986) with the platform's URL character sets.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

// A set of ASCII characters that percent-encoding leaves as they are.
class CharacterSet {
 public:
  constexpr explicit CharacterSet(std::string_view characters) {
    for (char c : characters) allowed_[static_cast<unsigned char>(c) & 0x7F] = true;
  }
  constexpr bool contains(unsigned char c) const { return c < 0x80 && allowed_[c]; }

  // Unreserved characters (letters, digits, "-", ".", "_", "~") and "!$&'()*+,;=:@/".
  static const CharacterSet urlPathAllowed;
  // The path set and "?".
  static const CharacterSet urlQueryAllowed;

 private:
  std::array<bool, 128> allowed_{};
};

inline constexpr CharacterSet CharacterSet::urlPathAllowed{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/"};
inline constexpr CharacterSet CharacterSet::urlQueryAllowed{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?"};

// Every UTF-8 byte of `text` outside `allowed` becomes "%" and two upper-case hex digits.
// Nothing (and no partial result) when `text` is not valid UTF-8.
std::optional<std::string> percentEncode(std::string_view text, const CharacterSet& allowed);

// Resolves every "%" and two hex digits (either case) to its byte; "+" stays "+". Nothing when
// a "%" is not followed by two hex digits or when the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tamrel
