// The parser front: Boost's push parser checks the grammar, the nesting and UTF-8, and a handler
// of our own builds the value, reading the text of every non-integer number again with
// std::from_chars.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel::json {
namespace {

const char* describe(ErrorCode code) {
  switch (code) {
    case ErrorCode::syntax: return "syntax error";
    case ErrorCode::incomplete: return "unexpected end of text";
    case ErrorCode::tooDeep: return "arrays and objects nested more than 512 deep";
    case ErrorCode::trailingData: return "unexpected data after the value";
    case ErrorCode::invalidUTF8: return "invalid UTF-8 in a string";
    case ErrorCode::numberOutOfRange: return "number out of range";
    case ErrorCode::tooLarge: return "string, array or object too large";
    case ErrorCode::nonFiniteNumber: return "NaN or infinity";
  }
  return "error";
}

[[noreturn]] void throwParseError(ErrorCode code, std::size_t offset) {
  std::string message = "The JSON text could not be read: ";
  message += describe(code);
  message += " at byte ";
  message += std::to_string(offset);
  message += '.';
  boost::json::object info;
  info["offset"] = offset;
  throw Error(std::string(errorDomain), static_cast<long>(code), std::move(message),
              std::move(info));
}

// Decimal order of magnitude of a JSON number's text (the exponent E with 10^(E-1) <= |x| < 10^E),
// saturated; only its sign is used, to tell an overflow from an underflow.
long long magnitudeOf(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long integerDigits = 0;
  bool seenNonZero = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seenNonZero = true;
    if (seenNonZero) ++integerDigits;
  }
  long long magnitude = integerDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long leadingZeros = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seenNonZero && text[i] == '0') ++leadingZeros;
      if (text[i] != '0') seenNonZero = true;
    }
    if (integerDigits == 0) magnitude = -leadingZeros;
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr long long cap = 1'000'000'000'000LL;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exponent < cap) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent;
}

struct Handler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  const char* textBegin = nullptr;
  // Start of a number that Boost reports in pieces; the pieces are contiguous because the whole
  // text is handed over in one buffer.
  const char* numberStart = nullptr;
  // Set when the handler itself rejects a number.
  bool numberOutOfRange = false;
  std::size_t failOffset = 0;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (!numberStart) numberStart = s.data();
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    numberStart = nullptr;
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    numberStart = nullptr;
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    const char* first = numberStart ? numberStart : s.data();
    const char* last = s.data() + s.size();
    numberStart = nullptr;
    double d = 0;
    const auto [ptr, err] = std::from_chars(first, last, d);
    if (err == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike and leaves `d` alone.
      const std::string_view text(first, static_cast<std::size_t>(last - first));
      if (magnitudeOf(text) > 0) return reject(first, ec);
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (err != std::errc() || ptr != last || !std::isfinite(d)) {
      return reject(first, ec);
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  bool reject(const char* number, boost::json::error_code& ec) {
    numberOutOfRange = true;
    failOffset = static_cast<std::size_t>(number - textBegin);
    ec = boost::json::error::exponent_overflow;
    return false;
  }
};

boost::json::parse_options options() {
  boost::json::parse_options o;
  o.max_depth = maxDepth;
  return o;
}

ErrorCode classify(const boost::json::error_code& ec, std::string_view text, std::size_t offset) {
  using boost::json::error;
  if (ec == error::incomplete) return ErrorCode::incomplete;
  if (ec == error::too_deep) return ErrorCode::tooDeep;
  if (ec == error::extra_data) return ErrorCode::trailingData;
  if (ec == error::exponent_overflow) return ErrorCode::numberOutOfRange;
  if (ec == error::object_too_large || ec == error::array_too_large ||
      ec == error::key_too_large || ec == error::string_too_large) {
    return ErrorCode::tooLarge;
  }
  // Boost reports malformed UTF-8 as a syntax error at the offending byte; outside strings a
  // byte of 0x80 or above is never valid either, so the byte itself tells the two apart.
  if (offset < text.size() && static_cast<unsigned char>(text[offset]) >= 0x80) {
    return ErrorCode::invalidUTF8;
  }
  return ErrorCode::syntax;
}

}  // namespace

boost::json::value parse(std::string_view text) {
  // One parser per thread: its internal stacks are kept between calls.
  thread_local boost::json::basic_parser<Handler> parser(options());
  parser.reset();
  Handler& h = parser.handler();
  h.st.reset();
  h.textBegin = text.data();
  h.numberStart = nullptr;
  h.numberOutOfRange = false;

  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    const std::size_t offset = h.numberOutOfRange ? h.failOffset : used;
    const ErrorCode code = h.numberOutOfRange ? ErrorCode::numberOutOfRange
                                              : classify(ec, text, offset);
    h.st.reset();
    throwParseError(code, offset);
  }
  return h.st.release();
}

}  // namespace tamrel::json
