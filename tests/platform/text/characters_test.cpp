#include "platform/text/characters.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tamrel::text {
namespace {

TEST(Characters, CountsWhatAPersonSees) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"abc", 3},
           {"e\xCC\x81", 1},                                         // e + combining acute
           {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},      // woman + ZWJ + laptop
           {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB", 2},  // a flag and a lone region
           {"\r\n", 1},
           {"a\xE2\x80\x99"
            "b\xE2\x80\xA6",
            4},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(characterCount(c.text), c.count);
  }
  EXPECT_EQ(characterCount(std::string(24'000, 'x')), 24'000u);
}

TEST(Characters, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    std::string text, trimmed;
  };
  for (const Case& c : std::vector<Case>{
           {"  a b \n", "a b"},
           {"\t\r\n \xC2\x85\xE2\x80\xA8\xC2\xA0\xE3\x80\x80", ""},  // NEL, LS, NBSP, ideographic
           {"x", "x"},
           {"\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a"},  // a zero-width space is not white space
           {"", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace tamrel::text
