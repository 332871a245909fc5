// The writer: compact JSON with raw UTF-8, exact integers and shortest round-trip doubles.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/encoding/utf8.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel::json {
namespace {

[[noreturn]] void throwWriteError(ErrorCode code, const char* what) {
  std::string message = "The value could not be written as JSON: ";
  message += what;
  message += '.';
  throw Error(std::string(errorDomain), static_cast<long>(code), std::move(message));
}

// For each byte: 0 when it is written as is, else the character after the backslash ('u' for
// the \u00XX form).
constexpr std::array<char, 256> escapeTable = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void writeString(std::string_view s, std::string& out) {
  if (!isValidUTF8(s)) throwWriteError(ErrorCode::invalidUTF8, "a string is not valid UTF-8");
  out += '"';
  std::size_t runStart = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    // Skip eight bytes at a time while none of them is a control character, '"' or '\\'
    // (a flagged word may be a false alarm; the byte loop below sorts it out).
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t backslash = w ^ (ones * '\\');
      const std::uint64_t flagged = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) |
                                    ((backslash - ones) & ~backslash);
      if (flagged & highs) break;
      i += 8;
    }
    if (i == s.size()) break;
    const char e = escapeTable[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + runStart, i - runStart);
    runStart = i + 1;
    out += '\\';
    out += e;
    if (e == 'u') {
      static constexpr char digits[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(s[i]);
      out += "00";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  out.append(s.data() + runStart, s.size() - runStart);
  out += '"';
}

void writeDouble(double d, std::string& out) {
  if (!std::isfinite(d)) {
    throwWriteError(ErrorCode::nonFiniteNumber, "NaN and infinity have no JSON form");
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  // An integral double keeps a fraction so that it reads back as a double, not an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <typename T>
void writeInteger(T i, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
  out.append(buffer, result.ptr);
}

void writeValue(const boost::json::value& v, std::string& out, const WriteOptions& options,
                std::size_t depth);

void writeObject(const boost::json::object& o, std::string& out, const WriteOptions& options,
                 std::size_t depth) {
  out += '{';
  auto member = [&](const boost::json::key_value_pair& kv, bool first) {
    if (!first) out += ',';
    writeString(kv.key(), out);
    out += ':';
    writeValue(kv.value(), out, options, depth);
  };
  if (options.sortedKeys && o.size() > 1) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    // char_traits<char> compares as unsigned char: the order of the UTF-8 bytes.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    bool first = true;
    for (const auto* kv : members) {
      member(*kv, first);
      first = false;
    }
  } else {
    bool first = true;
    for (const auto& kv : o) {
      member(kv, first);
      first = false;
    }
  }
  out += '}';
}

void writeValue(const boost::json::value& v, std::string& out, const WriteOptions& options,
                std::size_t depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: writeInteger(v.get_int64(), out); return;
    case boost::json::kind::uint64: writeInteger(v.get_uint64(), out); return;
    case boost::json::kind::double_: writeDouble(v.get_double(), out); return;
    case boost::json::kind::string: writeString(v.get_string(), out); return;
    case boost::json::kind::array: {
      if (depth == maxDepth) {
        throwWriteError(ErrorCode::tooDeep, "arrays and objects nested more than 512 deep");
      }
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(element, out, options, depth + 1);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object:
      if (depth == maxDepth) {
        throwWriteError(ErrorCode::tooDeep, "arrays and objects nested more than 512 deep");
      }
      writeObject(v.get_object(), out, options, depth + 1);
      return;
  }
}

}  // namespace

void write(const boost::json::value& value, std::string& out, WriteOptions options) {
  const std::size_t start = out.size();
  try {
    writeValue(value, out, options, 0);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

std::string write(const boost::json::value& value, WriteOptions options) {
  // Written into a buffer that keeps its capacity between calls, then copied once at its final
  // size: growing a fresh string by doubling costs more than the copy.
  thread_local std::string buffer;
  buffer.clear();
  writeValue(value, buffer, options, 0);
  std::string out(buffer);
  if (buffer.capacity() > (std::size_t{16} << 20)) std::string().swap(buffer);
  return out;
}

}  // namespace tamrel::json
