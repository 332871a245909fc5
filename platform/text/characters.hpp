#pragma once
// Characters as a person counts them (extended grapheme clusters) and the trimming of white
// space and line breaks, on UTF-8 text.

#include <cstddef>
#include <string_view>

namespace tamrel::text {

// The number of user-perceived characters: an emoji built from several code points, or a letter
// with combining marks, counts once. Malformed UTF-8 counts each replaced sequence as one.
std::size_t characterCount(std::string_view text);

// `text` without the white space and line breaks at its start and end (Unicode White_Space,
// which includes U+0085, U+2028 and U+2029).
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace tamrel::text
