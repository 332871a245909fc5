#pragma once
// Words and user-perceived characters of UTF-8 text (ICU): splitting at Unicode white space,
// cutting after a number of grapheme clusters, and upper-casing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::text {

// The runs of text between characters of the Unicode White_Space property (line breaks among
// them); empty runs are dropped. Malformed bytes count as part of a word.
std::vector<std::string_view> splitWhitespace(std::string_view text);

// The first `count` grapheme clusters of `text` (all of it when it has fewer).
std::string prefixGraphemes(std::string_view text, std::size_t count);

// Upper case by the root locale's rules ("ß" becomes "SS").
std::string upperCased(std::string_view text);

}  // namespace tamrel::text
