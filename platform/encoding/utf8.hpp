#pragma once
// UTF-8 validation shared by the JSON writer and the percent-encoding helpers.

#include <string_view>

namespace tamrel {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogate code points
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view text) noexcept;

}  // namespace tamrel
