/*
 * Encodes and decodes Base64 in both alphabets with one shared pair of routines. Encoding differs
 * only in alphabet and padding. Both decoders go through decodeUnpadded, which does the strict
 * checks. The standard decoder first checks and strips the padding, then decodes the rest.
 */
#include "platform/encoding/base64.hpp"

#include <array>

namespace tamrel {
namespace {

constexpr char standardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks bytes outside the alphabet; no alphabet index reaches it, since indices run 0 to 63.
constexpr std::uint8_t invalid = 0xFF;

// Each character maps to its index in the alphabet; every other byte maps to invalid. The tables
// are built at compile time.
constexpr std::array<std::uint8_t, 256> decodeTable(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto standardTable = decodeTable(standardAlphabet);
constexpr auto urlTable = decodeTable(urlAlphabet);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes, which is the padded length; for example, 4
  // bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits and emits four 6-bit indices, high bits first.
    const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte left gives two characters. For example, the byte 'M' gives indices 19 and 16, so
  // "TQ", then "==" when padding.
  if (rest == 1) {
    const std::uint32_t n = in[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text: every character from `table`, and a final group of 2 or 3 characters
// (never 1) whose unused low bits are zero.
std::optional<std::vector<std::uint8_t>> decodeUnpadded(std::string_view text,
                                                        const std::array<std::uint8_t, 256>& table) {
  // A single leftover character carries only 6 bits, which cannot make a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(ch)];
    if (v == invalid) return std::nullopt;
    bits = (bits << 6) | v;
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two characters hold 12 bits: the top 8 make a byte, and the low 4 must be zero for the text
    // to be the one canonical form.
    if (bits & 0xF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 4));
  } else if (count == 3) {
    // Three characters hold 18 bits: two bytes, and the low 2 bits must be zero.
    if (bits & 0x3) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, standardAlphabet, true);
}
std::string base64Encode(std::string_view bytes) { return base64Encode(bytesOf(bytes)); }

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  // Checking the length first means that at least four characters exist whenever padding is looked
  // for, unless the text is empty.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // Catches "=" in the second-to-last place followed by a data character.
  if (padding == 1 && text.back() != '=') return std::nullopt;
  // Any other "=" is not in the alphabet and fails below.
  return decodeUnpadded(text.substr(0, text.size() - padding), standardTable);
}

std::string base64URLEncode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, urlAlphabet, false);
}
std::string base64URLEncode(std::string_view bytes) { return base64URLEncode(bytesOf(bytes)); }

std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text) {
  // Any "=" here is outside the URL table and is rejected.
  return decodeUnpadded(text, urlTable);
}

}  // namespace tamrel
