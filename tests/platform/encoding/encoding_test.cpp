/*
 * Tests the base64, hex, percent-encoding, UTF-8 and UUID helpers with fixed inputs, each of which
 * must be accepted or refused, and with round trips. The decoders and UUID::parse are expected to
 * return std::nullopt for any text other than the one form they accept, and never a best-effort
 * result. The last UUID test swaps the id source through a scoped override and then checks that
 * random ids return once the scope ends.
 */
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/percent_encoding.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/encoding/uuid.hpp"

namespace tamrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters of s as unsigned bytes, so decoder results can be compared with plain
// text.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Base64 ---------------------------------------------------------------------------------

TEST(Base64, EncodesTheRfcVectors) {
  // Inputs of 0 to 6 bytes cover each remainder modulo 3: lengths 1 and 4 leave one byte over and
  // end in "==", lengths 2 and 5 leave two and end in "=".
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
  }
  // Both alphabets' last two characters, and a 32-byte key's 44-character form.
  const Bytes high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(high), "+/+/");
  EXPECT_EQ(base64URLEncode(high), "-_-_");
  // 32 bytes are 10 whole groups of 3 plus 2 bytes: padded that gives 11 × 4 = 44 characters, and
  // unpadded the last group keeps only 3, giving 43.
  EXPECT_EQ(base64Encode(Bytes(32, 0xAB)).size(), 44u);
  EXPECT_EQ(base64URLEncode(Bytes(32, 0xAB)).size(), 43u);
}

// Only the encoder's own padded output decodes; no whitespace, foreign alphabet, misplaced padding
// or non-zero unused bits is tolerated.
TEST(Base64, StandardDecodingIsStrict) {
  const std::vector<std::string> refused = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm8",         // padding missing
      "Zm9vYg",      // padding missing
      "Zg===",       // too much padding
      "=Zg=",        // padding first
      "Z=g=",        // padding inside
      "Zm9v====",    // a whole group of padding
      "Zm9v\n",      // line break
      " Zm9v",       // leading space
      "Zm9 v",       // inner space
      "Zm9v\r\n",    // CRLF
      "Zm9\tv",      // tab
      "Zm-v",        // base64url character
      "Zm_v",        // base64url character
      "Zm9v*A==",    // other character
      std::string("Zm\0v", 4),
      "Zm\xc3\xa9",  // non-ASCII
      "Zh==",        // non-zero unused bits ("Zg==" is the one encoding of "f")
      "Zm9=",        // non-zero unused bits ("Zm8=" is the one encoding of "fo")
      "A",           // a lone character
  };
  // Each refused text must give nullopt rather than a partial decode.
  for (const auto& text : refused) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

TEST(Base64, UrlFormIsUnpaddedAndStrict) {
  EXPECT_EQ(base64URLEncode("f"), "Zg");
  EXPECT_EQ(base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(base64URLDecode("Zg"), bytesOf("f"));
  EXPECT_EQ(base64URLDecode("-_-_"), (Bytes{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(base64URLDecode(""), Bytes{});
  // The URL form rejects padding, the standard alphabet's '+' and '/', and trailing space; "Z" is
  // a lone character, and "Zh" and "Zm9" leave non-zero unused bits.
  for (const char* text : {"Zg==", "Zm8=", "+/+/", "Zm9v ", "Z", "Zh", "Zm9"}) {
    EXPECT_EQ(base64URLDecode(text), std::nullopt) << text;
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  // The fixed seed makes a failure repeat run after run; lengths 0 to 69 reach every remainder
  // modulo 3 many times.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64URLDecode(base64URLEncode(bytes)), bytes);
  }
}

// ---- Hex ------------------------------------------------------------------------------------

TEST(Hex, LowerCaseBothWays) {
  // Encoding writes lower-case digits only.
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0F, 0xA5, 0xFF}), "000fa5ff");
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexDecode("000fa5ff"), (Bytes{0x00, 0x0F, 0xA5, 0xFF}));
  EXPECT_EQ(hexDecode(""), Bytes{});
  // Decoding refuses upper-case digits as well, along with odd lengths, spaces and a "0x" prefix.
  for (const char* text : {"0", "000FA5FF", "0A", "0g", " 00", "00 ", "0x00"}) {
    EXPECT_EQ(hexDecode(text), std::nullopt) << text;
  }
}

// ---- Percent-encoding -----------------------------------------------------------------------

TEST(PercentEncoding, PathAndQuerySetsKeepExactlyTheirCharacters) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  const std::string pathExtra = "!$&'()*+,;=:@/";
  // For every ASCII code the expected output is derived here: the path set keeps unreserved plus
  // pathExtra, the query set adds '?', and anything else becomes an escape.
  for (int c = 0; c < 128; ++c) {
    const std::string one(1, static_cast<char>(c));
    const bool inPath = (unreserved + pathExtra).find(static_cast<char>(c)) != std::string::npos;
    const bool inQuery = inPath || c == '?';
    char escaped[4];
    // Writes '%' and two upper-case hex digits, so c = 32 gives "%20"; the 4 bytes hold those 3
    // characters and the terminator.
    std::snprintf(escaped, sizeof escaped, "%%%02X", c);
    EXPECT_EQ(percentEncode(one, CharacterSet::urlPathAllowed), inPath ? one : escaped) << c;
    EXPECT_EQ(percentEncode(one, CharacterSet::urlQueryAllowed), inQuery ? one : escaped) << c;
  }
}

TEST(PercentEncoding, EncodesUtf8BytesAndRefusesInvalidText) {
  EXPECT_EQ(percentEncode("r\xc3\xa9sum\xc3\xa9 v2#1?.pdf", CharacterSet::urlPathAllowed),
            "r%C3%A9sum%C3%A9%20v2%231%3F.pdf");
  // An existing '%' is escaped again as "%25", so encoding text that is already encoded changes
  // it.
  EXPECT_EQ(percentEncode("a%20b", CharacterSet::urlPathAllowed), "a%2520b");
  EXPECT_EQ(percentEncode("", CharacterSet::urlPathAllowed), "");
  // Text that is not valid UTF-8 gives nullopt instead of escaped bytes.
  EXPECT_EQ(percentEncode("bad\xff", CharacterSet::urlPathAllowed), std::nullopt);
}

TEST(PercentEncoding, DecodesEscapesStrictly) {
  // '+' stays '+' rather than becoming a space, and lower-case hex digits in escapes are accepted.
  EXPECT_EQ(percentDecode("r%C3%A9sum%c3%a9%20v2+x"), "r\xc3\xa9sum\xc3\xa9 v2+x");
  EXPECT_EQ(percentDecode("%2F%3f"), "/?");
  EXPECT_EQ(percentDecode(""), "");
  // The last three texts have well-formed escapes whose decoded bytes are not valid UTF-8, so the
  // result is checked as text after unescaping.
  for (const char* text : {"%", "%4", "a%4", "%G0", "%0g", "% 20", "%FF", "%C3", "%ED%A0%80"}) {
    EXPECT_EQ(percentDecode(text), std::nullopt) << text;
  }
  const std::string text = "name=\xe2\x82\xac 100/50%?&#";
  // The round trip through the query set takes in a space, '%', '?', '&' and '#'.
  EXPECT_EQ(percentDecode(*percentEncode(text, CharacterSet::urlQueryAllowed)), text);
}

TEST(Utf8, ValidatesSequences) {
  for (const char* text : {"", "ascii only text", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                           "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    EXPECT_TRUE(isValidUTF8(text)) << text;
  }
  // Each of these texts breaks UTF-8 in one place; the last has eight ASCII bytes first, so a
  // check that skips ahead over ASCII must still catch it.
  for (const char* text : {"\x80", "\xc3", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80",
                           "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                           "\xff", "\xe2\x82", "12345678\xe2\x28\xa1"}) {
    EXPECT_FALSE(isValidUTF8(text)) << text;
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD: a truncated sequence is one, a byte that
// cannot continue its lead (or start anything) is one of its own.
TEST(Utf8, RepairReplacesMaximalSubparts) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xc3\xa9\xf0\x9f\x98\x80", "plain \xc3\xa9\xf0\x9f\x98\x80"},
      {"\xff", r},
      {"caf\xe9.txt", "caf" + r + ".txt"},
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xed\xa0\x80", r + r + r},
      {"\xe0\x80\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xe2\x82", r},
      {"12345678\xe2\x28\xa1", "12345678" + r + "(" + r},
  };
  for (const auto& [given, wanted] : cases) {
    EXPECT_EQ(repairedUTF8(given), wanted) << given;
    // Repair must yield valid UTF-8 for each case, not just the expected bytes.
    EXPECT_TRUE(isValidUTF8(repairedUTF8(given))) << given;
  }
}

// ---- UUID -----------------------------------------------------------------------------------

// True when `text` is 8-4-4-4-12 hex digits from `digits`, version 4 and variant 10.
bool isV4Text(std::string_view text, std::string_view digits) {
  // 'x' is any digit of the given alphabet, '4' must match exactly, and 'V' must be one of
  // digits[8..11], i.e. 8, 9, A or B in either case, the variant 10 in its top two bits.
  const std::string_view shape = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const char c = text[i];
    if (want == 'x' && digits.find(c) == std::string_view::npos) return false;
    if (want == 'V' && digits.substr(8, 4).find(c) == std::string_view::npos) return false;
    // Dashes and the version digit are compared literally.
    if (want != 'x' && want != 'V' && c != want) return false;
  }
  return true;
}

TEST(Uuid, RandomUuidsAreVersion4InBothCases) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const UUID id = UUID::make();
    EXPECT_TRUE(isV4Text(id.uuidString(), "0123456789ABCDEF")) << id.uuidString();
    EXPECT_TRUE(isV4Text(id.lowercaseString(), "0123456789abcdef")) << id.lowercaseString();
    seen.insert(id.lowercaseString());
  }
  // 200 distinct ids; a source that repeats values would shrink the set.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesEitherCaseAndNothingElse) {
  // The version digit here is 6, so parsing does not demand version 4; mixed-case input is
  // accepted and is printed in one case per method.
  const auto id = UUID::parse("0F1e2D3c-4B5a-6978-8a9B-AbCdEf012345");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uuidString(), "0F1E2D3C-4B5A-6978-8A9B-ABCDEF012345");
  EXPECT_EQ(id->lowercaseString(), "0f1e2d3c-4b5a-6978-8a9b-abcdef012345");
  // Parsing the lower-case form gives back an equal UUID.
  EXPECT_EQ(UUID::parse(id->lowercaseString()), id);
  for (const char* text : {"", "0f1e2d3c4b5a69788a9babcdef012345",           // no dashes
                           "0f1e2d3c-4b5a-6978-8a9b-abcdef01234",            // short
                           "0f1e2d3c-4b5a-6978-8a9b-abcdef0123456",          // long
                           "{0f1e2d3c-4b5a-6978-8a9b-abcdef012345}",         // braces
                           "0f1e2d3c-4b5a-6978-8a9b-abcdef01234g",           // not hex
                           "0f1e2d3c-4b5a-69788-a9b-abcdef012345",           // dash moved
                           " f1e2d3c-4b5a-6978-8a9b-abcdef012345"}) {
    // Nothing but exactly 8-4-4-4-12 hex digits parses: no braces, no missing dashes, no extra or
    // missing digit.
    EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
  }
}

TEST(Uuid, SourceIsInjectable) {
  UUID::Bytes fixed{};
  fixed[15] = 1;
  {
    // For the block's lifetime make() returns what the lambda gives, here 15 zero bytes followed
    // by 1.
    ScopedUUIDSource source([&] { return UUID(fixed); });
    EXPECT_EQ(UUID::make().lowercaseString(), "00000000-0000-0000-0000-000000000001");
  }
  // Once the override is destroyed, make() no longer returns the fixed value.
  EXPECT_NE(UUID::make(), UUID(fixed)) << "the random source is back";
}

}  // namespace
}  // namespace tamrel
