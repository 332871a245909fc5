#pragma once
// UTF-8 validation shared by the JSON writer and the percent-encoding helpers, and the repair of
// text that comes from outside (file names, command lines) before it is shown.

#include <string>
#include <string_view>

namespace tamrel {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogate code points
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view text) noexcept;

// `text` with each maximal ill-formed subsequence replaced by U+FFFD, as the Unicode Standard
// recommends (a truncated sequence is one replacement; a byte that can start nothing is one
// each). Well-formed text comes back unchanged.
std::string repairedUTF8(std::string_view text);

}  // namespace tamrel
