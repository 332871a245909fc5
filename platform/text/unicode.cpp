/*
 * Normalises UTF-8 to NFC through ICU's NFC normaliser, which is fetched once and then shared.
 * isNFC gates the other two functions: ASCII and invalid UTF-8 answer true without calling ICU. As
 * a result, toNFC returns such text unchanged and canonicallyEquivalent compares it byte for byte.
 */
#include "platform/text/unicode.hpp"

#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include "platform/encoding/utf8.hpp"

namespace tamrel::text {
namespace {

bool isASCII(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

const icu::Normalizer2& nfc() {
  // A function-local static, initialised once; if the lookup throws, the next call tries again.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
      throw std::runtime_error("Unicode normalisation data is unavailable.");
    }
    return n;
  }();
  return *instance;
}

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

bool isNFC(std::string_view text) {
  if (isASCII(text) || !tamrel::isValidUTF8(text)) return true;
  UErrorCode status = U_ZERO_ERROR;
  bool normalised = nfc().isNormalizedUTF8(piece(text), status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed.");
  return normalised;
}

std::string toNFC(std::string_view text) {
  if (isNFC(text)) return std::string(text);
  std::string out;
  // Only a size hint: NFC output can be shorter or longer than the input.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // No options and no edits record; the output goes straight into `out` through the sink.
  nfc().normalizeUTF8(0, piece(text), sink, nullptr, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed.");
  return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different texts that are both already in NFC (every ASCII text is) are not equivalent.
  if (isNFC(a) && isNFC(b)) return false;
  // Reached only when one side is not in NFC: precomposed "é" against "e" followed by U+0301
  // normalises both sides to the same bytes, which then compare equal.
  return toNFC(a) == toNFC(b);
}

}  // namespace tamrel::text
