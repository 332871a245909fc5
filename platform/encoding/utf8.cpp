#include "platform/encoding/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tamrel {

namespace {

// The sequence that starts at `p` (not ASCII): its length when it is well-formed, else 0 with
// `subpart` set to the length of its maximal ill-formed subpart (1 to 3 bytes). The narrowed
// range of the second byte excludes overlong forms, surrogates and code points above U+10FFFF.
int sequenceAt(const unsigned char* p, const unsigned char* end, int& subpart) noexcept {
  const unsigned char c = *p;
  int length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    subpart = 1;
    return 0;
  }
  int i = 1;
  for (; i < length && p + i < end; ++i) {
    const unsigned char next = p[i];
    if (i == 1 ? next < lo || next > hi : (next & 0xC0) != 0x80) break;
  }
  if (i == length) return length;
  subpart = i;
  return 0;
}

}  // namespace

bool isValidUTF8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time: most text is ASCII.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int subpart = 0;
    const int length = sequenceAt(p, end, subpart);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string repairedUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string repaired;
  repaired.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      repaired.push_back(static_cast<char>(*p++));
      continue;
    }
    int subpart = 0;
    const int length = sequenceAt(p, end, subpart);
    if (length > 0) {
      repaired.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      repaired += "\xEF\xBF\xBD";
      p += subpart;
    }
  }
  return repaired;
}

}  // namespace tamrel
