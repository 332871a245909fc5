/*
 * Percent-encodes and decodes text, checking UTF-8 validity so that neither function returns bytes
 * that are not valid UTF-8.
 */
#include "platform/encoding/percent_encoding.hpp"

#include "platform/encoding/utf8.hpp"

namespace tamrel {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentEncode(std::string_view text, const CharacterSet& allowed) {
  if (!isValidUTF8(text)) return std::nullopt;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // contains is false for every byte of 0x80 or above, so each byte of a multi-byte sequence is
    // escaped separately.
    if (allowed.contains(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Fewer than two characters follow this "%"; for example, "%2" at the end of the text is
    // rejected.
    if (text.size() - i < 3) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  // Escapes can spell invalid sequences. For example, "%E9" alone is a three-byte lead with no
  // continuation.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace tamrel
