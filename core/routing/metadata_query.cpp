/*
 * Checks the query of a metadata subscription one item at a time: "since" must be a short cursor
 * from a fixed set of characters, "wait" must be a whole number of seconds from 0 to 25, and every
 * other name is refused. readsAsInteger checks the text's shape itself before calling from_chars,
 * so signs, spaces and trailing characters decide the outcome rather than the parser.
 */
#include "core/routing/metadata_query.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tamrel {
namespace {

bool isSinceCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

// A decimal integer within the 64-bit signed range: an optional "+" or "-", then one or more
// digits, nothing else.
bool readsAsInteger(std::string_view text, std::int64_t& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars reads the sign itself only for "-"; "+" was taken off above.
  std::string_view number = negative ? text.substr(text.size() - digits.size() - 1) : digits;
  // Digits beyond the 64-bit range make from_chars report an error, so "99999999999999999999"
  // fails and does not wrap.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc() && end == number.data() + number.size();
}

}  // namespace

bool isValidMetadataQueryItem(const URLQueryItem& item) {
  // An absent value counts as empty, so a bare "since" passes while a bare "wait" fails, because
  // it has no digits.
  std::string_view value = item.value ? std::string_view(*item.value) : std::string_view();
  if (item.name == "since") {
    if (value.size() > 250) return false;
    for (char c : value) {
      if (!isSinceCharacter(c)) return false;
    }
    return true;
  }
  if (item.name == "wait") {
    std::int64_t seconds = 0;
    return readsAsInteger(value, seconds) && seconds >= 0 && seconds <= 25;
  }
  return false;
}

bool isValidMetadataQuery(std::span<const URLQueryItem> items) {
  for (const URLQueryItem& item : items) {
    if (!isValidMetadataQueryItem(item)) return false;
  }
  return true;
}

}  // namespace tamrel
