#pragma once
// Unicode services on UTF-8 text: validity and canonical equivalence (NFC).
//
// Texts that are not valid UTF-8 have no canonical form: every function below treats them as
// plain bytes (returned unchanged, compared byte for byte), so that two different malformed
// texts never compare equal through replacement characters.

#include <string>
#include <string_view>

namespace tamrel::text {

// True when `text` is already in Normalization Form C. Pure ASCII answers without calling ICU.
// Malformed UTF-8 counts as normalised (it has no other form).
bool isNFC(std::string_view text);

// `text` in Normalization Form C; malformed UTF-8 comes back unchanged.
std::string toNFC(std::string_view text);

// True when the two texts are canonically equivalent: the same bytes, or the same NFC form
// (a precomposed letter equals the letter followed by its combining mark).
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace tamrel::text
