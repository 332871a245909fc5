// Strict Base64 in both alphabets: every accepted text is the one encoding of what it decodes to,
// every byte string encodes to a text that decodes back to it, and the two alphabets agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/encoding/base64.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// The URL-safe spelling of a standard text: its two letters swapped and its padding dropped.
std::string urlSpelling(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = fuzz::text(bytes);

  // The input as text.
  if (auto decoded = base64Decode(text)) {
    FUZZ_CHECK(base64Encode(*decoded) == text);
    FUZZ_CHECK(text.size() % 4 == 0);
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - static_cast<std::size_t>(std::count(
                                                            text.begin(), text.end(), '=')));
  }
  if (auto decoded = base64URLDecode(text)) {
    FUZZ_CHECK(base64URLEncode(*decoded) == text);
    FUZZ_CHECK(text.find('=') == text.npos);
  }

  // The input as bytes.
  const std::string standard = base64Encode(bytes);
  FUZZ_CHECK(standard.size() == (size + 2) / 3 * 4);
  const auto back = base64Decode(standard);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

  const std::string url = base64URLEncode(bytes);
  FUZZ_CHECK(url == urlSpelling(standard));
  const auto urlBack = base64URLDecode(url);
  FUZZ_CHECK(urlBack && std::equal(urlBack->begin(), urlBack->end(), bytes.begin(), bytes.end()));

  // One alphabet's text is never the other's, except where neither special letter nor padding
  // occurs: then both decode to the same bytes.
  const auto crossed = base64URLDecode(standard);
  const bool plain = standard.find_first_of("+/=") == standard.npos;
  FUZZ_CHECK(crossed.has_value() == plain);
  if (crossed) FUZZ_CHECK(*crossed == *back);
  return 0;
}
