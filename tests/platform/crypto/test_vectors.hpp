#pragma once
// Loading of the JSON test-vector files under TAMREL_TESTDATA, and hex decoding of their fields.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto::testing {

inline Bytes hex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd-length hex");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

inline Bytes hex(const char* text) { return hex(std::string_view(text)); }
inline Bytes hex(const boost::json::value& value) { return hex(std::string_view(value.as_string())); }

// The hex field `key` of `object`; an absent field is empty.
inline Bytes hexField(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value ? hex(*value) : Bytes{};
}

// Parses <TAMREL_TESTDATA>/<relativePath>.
inline boost::json::value loadTestData(const std::string& relativePath) {
  const char* root = std::getenv("TAMREL_TESTDATA");
  if (root == nullptr) throw std::runtime_error("TAMREL_TESTDATA is not set (CTest sets it)");
  std::string path = std::string(root) + "/" + relativePath;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str());
}

template <class A, class B>
bool sameBytes(const A& a, const B& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

inline Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Runs `body` and returns the code of the crypto error it threw, or 0 when it returned.
template <class Body>
long errorCodeOf(Body body) {
  try {
    body();
  } catch (const Error& e) {
    if (e.domain() != crypto_error::domain) throw;
    return e.code();
  }
  return 0;
}

}  // namespace tamrel::crypto::testing
