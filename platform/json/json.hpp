#pragma once
// JSON values are Boost.JSON values. Text goes in through `parse` and out through `write`, never
// through Boost's own parser or serializer:
//
// - `parse` reads every number that has a fraction or an exponent again with std::from_chars, so
//   doubles are correctly rounded (Boost 1.81 misrounds some 17-digit numbers). Integers stay
//   int64, or uint64 above the int64 range, as Boost gives them; an integer beyond the uint64
//   range becomes a double. A number whose magnitude is too large for a double ("1e400") is a
//   parse error, so a parsed value never holds NaN or infinity; one too small ("1e-400") reads
//   as zero of its sign, as correct rounding gives. Nesting is capped at `maxDepth` arrays and
//   objects, only whitespace may follow the value, strings must be valid UTF-8, and of duplicate
//   keys the last one holds.
// - `write` is compact JSON: raw UTF-8 (only the quote, the backslash and control characters are
//   escaped; "/" never is), integers as integers, doubles in shortest round-trip form. A double
//   with an integral value keeps a ".0" ("1.0", "-0.0") so that it reads back as a double:
//   parse(write(v)) == v in type and value for every value `write` accepts. NaN, infinity,
//   strings that are not valid UTF-8 and nesting deeper than `maxDepth` are refused.
//
// Failures throw tamrel::Error with domain `errorDomain` and a code of `ErrorCode`. The message
// names the kind of fault and, for parsing, its byte offset (also in the user info under
// "offset"); it never quotes the text, which may hold tokens.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace tamrel::json {

inline constexpr std::string_view errorDomain = "TamrelJSON";

enum class ErrorCode : long {
  // Parsing.
  syntax = 1,            // not JSON (also an escape of a lone UTF-16 surrogate)
  incomplete = 2,        // the text ends inside the value (or is empty)
  tooDeep = 3,           // more than maxDepth nested arrays and objects (parse or write)
  trailingData = 4,      // something other than whitespace after the value
  invalidUTF8 = 5,       // a string or key that is not valid UTF-8 (parse or write)
  numberOutOfRange = 6,  // a number too large in magnitude for a double
  tooLarge = 7,          // a string, array or object beyond the library's size limits
  // Writing.
  nonFiniteNumber = 10,  // NaN or infinity
};

// Deepest nesting of arrays and objects that parse accepts and write produces.
inline constexpr std::size_t maxDepth = 512;

// Parses one JSON value. Throws tamrel::Error (errorDomain) on any fault.
boost::json::value parse(std::string_view text);

struct WriteOptions {
  // Writes the members of every object in ascending byte order of their keys (the order of
  // their UTF-8 bytes, i.e. code point order) instead of insertion order.
  bool sortedKeys = false;
};

// Writes `value` as compact JSON. Throws tamrel::Error (errorDomain) for NaN, infinity, invalid
// UTF-8 and nesting deeper than maxDepth.
std::string write(const boost::json::value& value, WriteOptions options = {});
// The same, appended to `out`. On failure `out` keeps its former contents.
void write(const boost::json::value& value, std::string& out, WriteOptions options = {});

// Strict accessors: each yields the value only when it has exactly the asked type, and never
// converts between strings, numbers and bools.

// An integer within the int64 range: an int64, a uint64 up to INT64_MAX, or a double whose value
// is integral and within range (1.0 is the integer 1; 1.5 and 1e19 are not integers).
std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept;
// Any finite number (int64, uint64 or double) as a double; never a bool.
std::optional<double> asNumber(const boost::json::value& value) noexcept;
// Only `true` and `false`; never a number.
std::optional<bool> asBool(const boost::json::value& value) noexcept;
// A string, as a view into `value`.
std::optional<std::string_view> asString(const boost::json::value& value) noexcept;
// An object or array, or null when `value` is something else.
const boost::json::object* asObject(const boost::json::value& value) noexcept;
const boost::json::array* asArray(const boost::json::value& value) noexcept;
// An object whose every member is a string, as a map from key to text.
std::optional<std::map<std::string, std::string>> asStringObject(const boost::json::value& value);

}  // namespace tamrel::json
