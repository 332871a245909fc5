/*
 * Tests the JSON layer's parse, write and strict accessor functions against exact expectations.
 * Numbers must survive a write and parse bit for bit and keep their kind. Malformed input must
 * fail with an error carrying a code and a byte offset. Nesting is capped at 512 in both
 * directions, and error text must not quote the input. The writer's escaping, number format, key
 * sorting and refusal of non-finite values are pinned down. The helpers errorOf, identical and
 * nested are shared by all the tests below.
 */
#include "platform/json/json.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors/error.hpp"

namespace tamrel::json {
namespace {

// Runs `f` and returns the error it throws; fails the test when it throws nothing.
template <typename F>
Error errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // Reached only when f returns normally; ADD_FAILURE records the failure without leaving the
  // function, so some Error must still be returned for the caller to inspect.
  ADD_FAILURE() << "no error thrown";
  return Error("none", 0);
}

// Equal in kind and value at every level (Boost's == treats 1 and 1.0 alike only sometimes;
// here the kind must match exactly and doubles must match bit for bit).
bool identical(const boost::json::value& a, const boost::json::value& b) {
  // Checking kind first makes int64 1 and double 1.0 unequal, which is what lets the round-trip
  // tests catch a writer that drops ".0".
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_:
      // Comparing bit patterns makes 0.0 and -0.0 differ, where == on doubles would call them
      // equal.
      return std::bit_cast<std::uint64_t>(a.get_double()) ==
             std::bit_cast<std::uint64_t>(b.get_double());
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Object keys are unique, so equal sizes plus every key of x being found in y means both key
      // sets match, whatever the member order.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const auto* other = y.if_contains(kv.key());
        if (!other || !identical(kv.value(), *other)) return false;
      }
      return true;
    }
    // Kinds already match here, and for null, bool, the integer kinds and strings Boost's == is
    // exact.
    default: return a == b;
  }
}

// Wraps inner in depth copies of open and close, e.g. nested(2, "[", "]", "") gives "[[]]"; depth
// 0 returns inner alone.
std::string nested(std::size_t depth, const char* open, const char* close, const char* inner) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// ---- Numbers --------------------------------------------------------------------------------

TEST(JsonNumbers, RandomDoublesRoundTripBitForBit) {
  std::vector<double> values = {
      0.0, -0.0, 0.1, -0.1, 1.0, -1.0, 1e21, 1e22, 1e-7, 123456789.0, 1700004209.8081191,
      std::numeric_limits<double>::min(),         // smallest normal
      std::numeric_limits<double>::denorm_min(),  // smallest subnormal
      -std::numeric_limits<double>::denorm_min(),
      std::bit_cast<double>(std::uint64_t{0x000FFFFFFFFFFFFF}),  // largest subnormal
      std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
      9007199254740993.0, 18446744073709551616.0, -9223372036854775808.0};
  // A fixed seed keeps the 100,000 values the same on every run, so a failing text can be
  // reproduced.
  std::mt19937_64 random(20240601);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  // When a bit pattern is rejected as non-finite the size does not change, so the next pass takes
  // the same branch again and the two kinds still alternate.
  while (values.size() < 100'000) {
    // Half arbitrary bit patterns (every exponent, subnormals included), half timestamps in
    // seconds with a sub-second part: the 17-digit numbers that misround most often.
    if (values.size() % 2 == 0) {
      // Reinterpreting 64 random bits reaches every exponent; NaN and infinity are dropped because
      // write refuses them.
      const double d = std::bit_cast<double>(random());
      if (std::isfinite(d)) values.push_back(d);
    } else {
      // The whole part is 1.6e9 plus at most 399,999,999, and the fraction lies in [0, 1), so
      // values fall between 1.6e9 and 2.0e9 with about seven fractional digits.
      values.push_back(1.6e9 + static_cast<double>(random() % 400'000'000) + fraction(random));
    }
  }
  for (double d : values) {
    const std::string text = write(boost::json::value(d));
    const boost::json::value back = parse(text);
    // The written text must read back as a double and not an integer, so 1.0 has to be written
    // with its fraction.
    ASSERT_TRUE(back.is_double()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get_double()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

TEST(JsonNumbers, ParseKindsAndValues) {
  EXPECT_EQ(parse("1700004209.8081191").get_double(), 1700004209.8081191);  // Boost misrounds
  EXPECT_EQ(parse("42").as_int64(), 42);
  EXPECT_EQ(parse("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("9223372036854775807").as_int64(), std::numeric_limits<std::int64_t>::max());
  // 2^63 does not fit int64, so parse falls back to uint64.
  EXPECT_EQ(parse("9223372036854775808").as_uint64(), 9223372036854775808ull);
  EXPECT_EQ(parse("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  // One past the uint64 maximum, and one below the int64 minimum, become doubles; -2^63 - 1 rounds
  // to -2^63.
  EXPECT_EQ(parse("18446744073709551616").as_double(), 18446744073709551616.0);
  EXPECT_EQ(parse("-9223372036854775809").as_double(), -9223372036854775808.0);
  // "-0" with no fraction or exponent is an integer, so its sign is lost; "-0.0" keeps it as a
  // double.
  EXPECT_EQ(parse("-0").as_int64(), 0);
  EXPECT_EQ(parse("1.0").as_double(), 1.0);
  EXPECT_EQ(parse("1e2").as_double(), 100.0);
  EXPECT_EQ(parse("1E+2").as_double(), 100.0);
  EXPECT_TRUE(std::signbit(parse("-0.0").as_double()));
  EXPECT_EQ(parse("4.9e-324").as_double(), std::numeric_limits<double>::denorm_min());
  // Below the smallest subnormal: correct rounding gives zero of the same sign.
  EXPECT_EQ(parse("1e-400").as_double(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400").as_double()));
  EXPECT_EQ(parse("0.000000000000000000000000000000000000000000000000001e-300").as_double(), 0.0);
  // A mantissa longer than 19 digits, with a fraction, still reads correctly rounded.
  EXPECT_EQ(parse("[123456789012345678901234567890.5]").at(0).as_double(), 1.2345678901234568e29);
}

TEST(JsonNumbers, OutOfRangeIsAParseError) {
  // Each text is finite JSON whose value lies beyond the largest double (the bracketed one is just
  // above 1.7976931348623157e308), so parse must fail instead of yielding infinity.
  for (const char* text : {"1e400", "-1e400", "[1.7976931348623159e308]",
                           "{\"a\":100000000000000000000000000000000000000e300}",
                           "1e99999999999999999999999"}) {
    const Error e = errorOf([&] { parse(text); });
    EXPECT_EQ(e.domain(), errorDomain) << text;
    EXPECT_EQ(e.code(), static_cast<long>(ErrorCode::numberOutOfRange)) << text;
  }
  // In "[1, 1e400]" byte 4 is where the offending number starts, not where it ends.
  EXPECT_EQ(errorOf([] { parse("[1, 1e400]"); }).userInfo().at("offset"), 4);
  EXPECT_EQ(parse("1.7976931348623157e308").as_double(), std::numeric_limits<double>::max());
}

// ---- Parse errors ---------------------------------------------------------------------------

TEST(JsonParse, RejectsMalformedText) {
  struct Case {
    std::string text;
    ErrorCode code;
    std::size_t offset;
  };
  // A few patterns in these cases: for incomplete input the offset is the input length ("[1,2"
  // gives 4). For a syntax error it is the offending byte ("[1,]" gives 3). A truncated literal is
  // incomplete, while a wrong letter fails at the literal's start. A leading zero ends the number,
  // so "01" leaves trailing data at 1. A lone surrogate escape fails at 7, just after its six
  // characters. Invalid UTF-8 points at the first byte of the bad sequence.
  const std::vector<Case> cases = {
      {"", ErrorCode::incomplete, 0},
      {"   ", ErrorCode::incomplete, 3},
      {"[1,2", ErrorCode::incomplete, 4},
      {"{\"a\":", ErrorCode::incomplete, 5},
      {"[1,]", ErrorCode::syntax, 3},
      {"{\"a\":1,}", ErrorCode::syntax, 7},
      {"nul", ErrorCode::incomplete, 3},
      {"nulL", ErrorCode::syntax, 0},
      {"'a'", ErrorCode::syntax, 0},
      {"/*c*/1", ErrorCode::syntax, 0},
      {"NaN", ErrorCode::syntax, 0},
      {"-Infinity", ErrorCode::syntax, 1},
      {"01", ErrorCode::trailingData, 1},
      {"1.", ErrorCode::syntax, 2},
      {".5", ErrorCode::syntax, 0},
      {"+1", ErrorCode::syntax, 0},
      {"\"a\nb\"", ErrorCode::syntax, 2},
      {"\"\\x\"", ErrorCode::syntax, 2},
      {"\"\\ud800\"", ErrorCode::syntax, 7},  // lone surrogate escapes
      {"\"\\udc00\"", ErrorCode::syntax, 7},
      {"1 x", ErrorCode::trailingData, 2},
      {"[1] [2]", ErrorCode::trailingData, 4},
      {"{} \n\t}", ErrorCode::trailingData, 5},
      {std::string("1\0", 2), ErrorCode::trailingData, 1},
      {"\"\xff\"", ErrorCode::invalidUTF8, 1},
      {"[\"ok\", \"\xc3\x28\"]", ErrorCode::invalidUTF8, 8},
      {"\"\xc0\xaf\"", ErrorCode::invalidUTF8, 1},      // overlong "/"
      {"\"\xed\xa0\x80\"", ErrorCode::invalidUTF8, 1},  // encoded surrogate
      {"{\"k\xf5\":1}", ErrorCode::invalidUTF8, 3},     // in a key
      {"\xef\xbb\xbf{}", ErrorCode::invalidUTF8, 0},    // byte order mark
  };
  // Each case must match the domain, the code and the "offset" entry of userInfo.
  for (const auto& c : cases) {
    const Error e = errorOf([&] { parse(c.text); });
    EXPECT_EQ(e.domain(), errorDomain) << c.text;
    EXPECT_EQ(e.code(), static_cast<long>(c.code)) << c.text << " / " << e.what();
    EXPECT_EQ(e.userInfo().at("offset"), c.offset) << c.text << " / " << e.what();
  }
}

TEST(JsonParse, AcceptsWhitespaceAroundTheValueAndKeepsTheLastDuplicateKey) {
  // The key "a" appears twice; the second value replaces the first and the object holds only two
  // members.
  const auto v = parse(" \t\r\n{\"a\":1,\"b\":[true,false,null],\"a\":\"last\"} \n");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.get_object().size(), 2u);
  EXPECT_EQ(v.at("a"), "last");
  EXPECT_EQ(v.at("b"), boost::json::array({true, false, nullptr}));
  // Escapes decode, including a surrogate pair; raw UTF-8 passes through.
  EXPECT_EQ(parse(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")").get_string(),
            "\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t");
  EXPECT_EQ(parse("\"caf\xc3\xa9\"").get_string(), "caf\xc3\xa9");
}

TEST(JsonParse, CapsNestingAt512WithoutExhaustingTheStack) {
  // Exactly 512 levels must parse, whether arrays, objects or the two alternated (256 pairs of
  // "[{" make 512).
  EXPECT_NO_THROW(parse(nested(512, "[", "]", "")));
  EXPECT_NO_THROW(parse(nested(512, "{\"a\":", "}", "1")));
  EXPECT_NO_THROW(parse(nested(256, "[{\"a\":", "}]", "1")));
  // 513 levels fail, and so do 100,000, which must report tooDeep rather than exhaust the stack.
  for (const std::string& text :
       {nested(513, "[", "]", ""), nested(513, "{\"a\":", "}", "1"),
        nested(100'000, "[", "]", ""), nested(100'000, "{\"a\":", "}", "null")}) {
    EXPECT_EQ(errorOf([&] { parse(text); }).code(), static_cast<long>(ErrorCode::tooDeep));
  }
}

TEST(JsonParse, ErrorTextNeverQuotesTheInput) {
  const std::string secret = "tok_9fK2mQ7xLp";
  const std::vector<std::string> texts = {
      "{\"token\":\"" + secret + "\"",          // incomplete
      "{\"token\":\"" + secret + "\"}x",        // trailing data
      "{\"token\":" + secret + "}",             // syntax
      "{\"token\":\"" + secret + "\xff\"}",     // invalid UTF-8
      "[\"" + secret + "\"," + nested(600, "[", "]", "") + "]",  // too deep
      "{\"" + secret + "\":1e999}",             // number out of range
  };
  for (const auto& text : texts) {
    const Error e = errorOf([&] { parse(text); });
    // The message and the written userInfo are checked together, so input leaking through either
    // one is caught.
    const std::string all = std::string(e.what()) + write(boost::json::value(e.userInfo()));
    // Searching only for a six-character prefix also catches error text that quotes part of the
    // value.
    EXPECT_EQ(all.find(secret.substr(0, 6)), std::string::npos) << all;
    EXPECT_EQ(all.find("token"), std::string::npos) << all;
    // The position must still appear in the message even though the content may not.
    EXPECT_NE(std::string(e.what()).find("at byte"), std::string::npos) << all;
  }
}

TEST(JsonParse, RecoversAfterAFailure) {
  // The parser is reused per thread; a failure must leave nothing behind for the next call.
  EXPECT_THROW(parse("[1,2,{\"a\":"), Error);
  EXPECT_THROW(parse("[1e400]"), Error);
  // identical also checks that 3 stays an integer and 4.5 a double after the earlier failures.
  EXPECT_TRUE(identical(parse("[3,{\"b\":4.5}]"), boost::json::array({3, {{"b", 4.5}}})));
}

// ---- Writer ---------------------------------------------------------------------------------

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string all_controls;
  // Covers codes 1 through 0x1f; byte 0 is tested on its own below because it cannot sit inside a
  // C string literal.
  for (char c = 1; c < 0x20; ++c) all_controls += c;
  // Slash, byte 0x7f and multibyte UTF-8 pass through unchanged; only the quote and backslash are
  // escaped.
  EXPECT_EQ(write(boost::json::value("a/b\"c\\d\x7f \xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8")),
            "\"a/b\\\"c\\\\d\x7f \xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\"");
  EXPECT_EQ(write(boost::json::value(all_controls)),
            "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(write(boost::json::value(std::string_view("\0", 1))), "\"\\u0000\"");
  // Keys are escaped by the same rules as string values.
  EXPECT_EQ(write(boost::json::object{{"k/\"", "v"}}), "{\"k/\\\"\":\"v\"}");
}

TEST(JsonWrite, WritesNumbersExactly) {
  struct Case {
    boost::json::value value;
    const char* text;
  };
  // Integers are written without a decimal point, while integral doubles keep ".0" so their kind
  // survives a parse. Exponents take a sign and at least two digits ("1e-07"). Doubles use the
  // shortest text that reads back to the same bits, e.g. "1700004209.808119".
  const std::vector<Case> cases = {
      {std::int64_t{0}, "0"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1700004209.8081191, "1700004209.808119"},
      {1e100, "1e+100"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.text);
    EXPECT_TRUE(identical(parse(write(c.value)), c.value)) << c.text;
  }
}

TEST(JsonWrite, RefusesNaNAndInfinityAndLeavesTheOutputAlone) {
  // Each non-finite value sits inside an array after a member that could be written, so the
  // refusal must reach into containers.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "kept";
    const boost::json::value v = {{"a", 1}, {"b", boost::json::array{1, d}}};
    const Error e = errorOf([&] { write(v, out); });
    EXPECT_EQ(e.domain(), errorDomain);
    EXPECT_EQ(e.code(), static_cast<long>(ErrorCode::nonFiniteNumber));
    EXPECT_NE(std::string(e.what()).find("NaN and infinity"), std::string::npos);
    // A failed write must not leave partial output in the caller's string.
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonWrite, RefusesInvalidUTF8AndExcessiveNesting) {
  // Invalid UTF-8 is refused in string values and in object keys alike.
  EXPECT_EQ(errorOf([] { write(boost::json::value("\xc3")); }).code(),
            static_cast<long>(ErrorCode::invalidUTF8));
  EXPECT_EQ(errorOf([] { write(boost::json::object{{"\xff", 1}}); }).code(),
            static_cast<long>(ErrorCode::invalidUTF8));

  // Starts from one empty array and wraps it depth - 1 times, so deep(1) is "[]" and deep(512)
  // matches nested(512, "[", "]", "").
  auto deep = [](std::size_t depth) {
    boost::json::value v = boost::json::array();
    for (std::size_t i = 1; i < depth; ++i) v = boost::json::array({std::move(v)});
    return v;
  };
  EXPECT_EQ(write(deep(512)), nested(512, "[", "]", ""));
  // Writing uses the same 512-level limit as parsing.
  EXPECT_EQ(errorOf([&] { write(deep(513)); }).code(), static_cast<long>(ErrorCode::tooDeep));
}

TEST(JsonWrite, IsCompactAndCanSortKeys) {
  const boost::json::value v = {{"version", 1},
                                {"Zeta", nullptr},
                                {"b", {{"z", true}, {"a", false}}},
                                {"a", boost::json::array{"x", 2.5, boost::json::object()}},
                                {"\xc3\xa9", 0}};
  // By default members keep insertion order and the output has no whitespace.
  EXPECT_EQ(write(v),
            "{\"version\":1,\"Zeta\":null,\"b\":{\"z\":true,\"a\":false},"
            "\"a\":[\"x\",2.5,{}],\"\xc3\xa9\":0}");
  // Sorting compares key bytes, so "Zeta" sorts before lowercase keys and the multibyte key comes
  // last; nested objects are sorted too.
  EXPECT_EQ(write(v, {.sortedKeys = true}),
            "{\"Zeta\":null,\"a\":[\"x\",2.5,{}],\"b\":{\"a\":false,\"z\":true},\"version\":1,"
            "\"\xc3\xa9\":0}");
  // Writing into a string appends after its existing contents rather than replacing them.
  std::string out = "prefix:";
  write(boost::json::array{1, "two"}, out);
  EXPECT_EQ(out, "prefix:[1,\"two\"]");
}

TEST(JsonWrite, MixedDocumentRoundTrips) {
  const boost::json::value v = parse(
      R"({"id":"c0ffee","n":[0,-1,9223372036854775807,18446744073709551615,1.5,-2.0,1e-300],)"
      R"("t":1700061406.9530311,"s":"line\nbreak \u00e9 /","o":{"deep":[[[{"x":null}]]]},)"
      R"("b":[true,false]})");
  // identical ignores member order, so sorted output must round-trip as well as unsorted.
  EXPECT_TRUE(identical(parse(write(v)), v));
  EXPECT_TRUE(identical(parse(write(v, {.sortedKeys = true})), v));
}

// ---- Strict accessors -----------------------------------------------------------------------

TEST(JsonAccessors, YieldOnlyTheirOwnKind) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
    std::optional<bool> boolean;
    std::optional<std::string_view> string;
  };
  const std::optional<std::int64_t> noInt;
  const std::optional<double> noNumber;
  const std::optional<bool> noBool;
  const std::optional<std::string_view> noString;
  // An empty optional means the accessor must refuse the value. asInt64 accepts doubles with an
  // integral value in int64 range ("1.0", "1e3", "-0.0"), but not 2^63 or 1e19. asNumber accepts
  // any finite number of either kind. Strings, bools, null and containers never convert across
  // kinds.
  const std::vector<Case> cases = {
      {"7", 7, 7.0, noBool, noString},
      {"-7", -7, -7.0, noBool, noString},
      {"1.0", 1, 1.0, noBool, noString},
      {"-0.0", 0, -0.0, noBool, noString},
      {"1e3", 1000, 1000.0, noBool, noString},
      {"1.5", noInt, 1.5, noBool, noString},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0,
       noBool, noString},
      {"9223372036854775808", noInt, 9223372036854775808.0, noBool, noString},  // uint64
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min(),
       -9223372036854775808.0, noBool, noString},
      {"9223372036854775808.0", noInt, 9223372036854775808.0, noBool, noString},  // 2^63
      {"1e19", noInt, 1e19, noBool, noString},
      {"true", noInt, noNumber, true, noString},
      {"false", noInt, noNumber, false, noString},
      {"\"1\"", noInt, noNumber, noBool, "1"},
      {"\"true\"", noInt, noNumber, noBool, "true"},
      {"null", noInt, noNumber, noBool, noString},
      {"[1]", noInt, noNumber, noBool, noString},
      {"{}", noInt, noNumber, noBool, noString},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    EXPECT_EQ(asInt64(v), c.integer) << c.text;
    EXPECT_EQ(asNumber(v), c.number) << c.text;
    EXPECT_EQ(asBool(v), c.boolean) << c.text;
    EXPECT_EQ(asString(v), c.string) << c.text;
    // asObject and asArray return a pointer, null unless the value is of that kind.
    EXPECT_EQ(asObject(v) != nullptr, v.is_object()) << c.text;
    EXPECT_EQ(asArray(v) != nullptr, v.is_array()) << c.text;
  }
  // Values built in code: non-finite doubles are no numbers; a small uint64 is an integer.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(asNumber(boost::json::value(d)), noNumber);
    EXPECT_EQ(asInt64(boost::json::value(d)), noInt);
  }
  // A uint64 small enough for int64 is still an integer to asInt64.
  EXPECT_EQ(asInt64(boost::json::value(std::uint64_t{5})), 5);
}

TEST(JsonAccessors, StringObjectRequiresEveryMemberToBeAString) {
  using Map = std::map<std::string, std::string>;
  // An empty object gives an empty map. Any non-string member, or a value that is not an object,
  // gives nullopt.
  EXPECT_EQ(asStringObject(parse(R"({"a":"x","b":""})")), (Map{{"a", "x"}, {"b", ""}}));
  EXPECT_EQ(asStringObject(parse("{}")), Map{});
  for (const char* text : {R"({"a":"x","b":1})", R"({"a":null})", R"({"a":["x"]})", R"(["x"])",
                           R"("x")"}) {
    EXPECT_EQ(asStringObject(parse(text)), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tamrel::json
