/*
 * Splits, cuts and upper-cases UTF-8 text with ICU. splitWhitespace walks code points with U8_NEXT
 * and returns views into the input. prefixGraphemes runs a root-locale character break iterator
 * over a UText that reads the UTF-8 bytes directly. upperCased works on a UTF-16 copy.
 */
#include "platform/text/words.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tamrel::text {

std::vector<std::string_view> splitWhitespace(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  // -1 while between words; otherwise the byte offset where the current word began.
  int32_t start = -1;
  for (int32_t i = 0; i < length;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Malformed bytes give a negative code point, count as non-space and so join the word around
    // them.
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      // For "a  b", this cuts "a" as bytes 0 to 1; the second space changes nothing, and "b"
      // starts at 3.
      words.push_back(text.substr(start, at - start));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  // The last word, when no white space follows it.
  if (start >= 0) words.push_back(text.substr(start));
  return words;
}

std::string prefixGraphemes(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  UErrorCode status = U_ZERO_ERROR;
  // A failure here is caught by the status check after createCharacterInstance, which does nothing
  // when the status already holds an error.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // Closes the UText on every return, the throwing ones included.
  std::unique_ptr<UText, decltype(&utext_close)> owned(ut, &utext_close);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("Unicode character boundaries are unavailable.");
  it->setText(ut, status);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode character boundaries failed.");
  int32_t end = it->first();
  for (std::size_t n = 0; n < count; ++n) {
    int32_t next = it->next();
    // The text has fewer than `count` clusters, so the whole of it is returned.
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
  }
  // On UTF-8 text the boundaries are byte offsets.
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string upperCased(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace tamrel::text
