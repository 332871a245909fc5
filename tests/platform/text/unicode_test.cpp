/*
 * Checks canonical equivalence and normal form C on UTF-8 strings; malformed bytes are compared as
 * bytes and come back from toNFC unchanged. Each case runs in both argument orders, and an
 * equivalent pair must also normalize to the same NFC string.
 */
#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

namespace tamrel::text {
namespace {

struct EquivalenceCase {
  // Named in each failure message, since the byte strings themselves are hard to read there.
  const char* what;
  std::string a;
  std::string b;
  bool equivalent;
};

TEST(Unicode, CanonicalEquivalence) {
  const EquivalenceCase cases[] = {
      {"identical ASCII", "abc", "abc", true},
      {"different ASCII", "abc", "abd", false},
      {"precomposed e-acute against e + combining acute", "caf\xC3\xA9", "cafe\xCC\x81", true},
      {"A-ring against the angstrom sign", "\xC3\x85", "\xE2\x84\xAB", true},
      {"Hangul syllable against its jamo", "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", true},
      {"combining marks in either canonical order", "a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},
      {"compatibility ligature is not canonical", "\xEF\xAC\x81", "fi", false},
      {"accent on a different letter", "e\xCC\x81", "\xC3\xA1", false},
      {"malformed bytes compare as bytes", "\xFF", "\xFE", false},
      {"malformed against itself", "\xFF\x41", "\xFF\x41", true},
      {"empty", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equivalent) << c.what;
    EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equivalent) << c.what << " (swapped)";
    // Equal NFC forms are checked only for equivalent pairs; for the others, unequal forms are not
    // asserted.
    if (c.equivalent) {
      EXPECT_EQ(toNFC(c.a), toNFC(c.b)) << c.what;
    }
  }
}

TEST(Unicode, NormalFormC) {
  // Already composed text is in NFC; a letter followed by a combining mark is not, and toNFC
  // composes it.
  EXPECT_TRUE(isNFC("plain"));
  EXPECT_TRUE(isNFC("caf\xC3\xA9"));
  EXPECT_FALSE(isNFC("cafe\xCC\x81"));
  EXPECT_EQ(toNFC("cafe\xCC\x81"), "caf\xC3\xA9");
  EXPECT_EQ(toNFC("\xE2\x84\xAB"), "\xC3\x85");
  // Malformed input has no canonical form and comes back untouched.
  EXPECT_EQ(toNFC("e\xCC\x81\xC0\xAF"), "e\xCC\x81\xC0\xAF");
}

}  // namespace
}  // namespace tamrel::text
