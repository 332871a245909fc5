// Splitting a reply plaintext into metadata and body, with raw inflate for compressed bodies.
// Plaintexts come whole from the fuzzer, or as fuzzed compressed streams behind a well-formed
// head, or as a fuzzed body compressed here. Both forms of `unframe` agree; a result's metadata
// is the head's JSON object and its body is the bytes after the head or exactly "bodySize"
// inflated bytes; an uncompressed result framed again unframes to itself; a body compressed
// here comes back unchanged; and every refusal is an Error value, never another exception.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "core/client/app_cipher.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using tamrel::AppCipher;
using Bytes = AppCipher::Bytes;
using Outcome = std::variant<AppCipher::Unframed, std::string>;  // the result or the error text

Outcome unframeView(const Bytes& plaintext) {
  try {
    return AppCipher::unframe(AppCipher::ByteView(plaintext));
  } catch (const tamrel::Error& error) {
    return std::string(error.domain()) + ": " + error.what();
  }
}

Outcome unframeMoved(Bytes plaintext) {
  try {
    return AppCipher::unframe(std::move(plaintext));
  } catch (const tamrel::Error& error) {
    return std::string(error.domain()) + ": " + error.what();
  }
}

Bytes headed(const boost::json::object& metadata, std::span<const std::uint8_t> body) {
  return AppCipher::frame(metadata, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  Bytes plaintext;
  std::optional<Bytes> original;  // a body compressed here, which must come back
  switch (mode % 3) {
    case 0: {
      const auto whole = in.remaining();
      plaintext.assign(whole.begin(), whole.end());
      break;
    }
    case 1: {  // a fuzzed stream behind a well-formed compressed head
      boost::json::object metadata{{"bodyEncoding", "deflate-raw"}, {"bodySize", in.u16()}};
      plaintext = headed(metadata, in.remaining());
      break;
    }
    case 2: {  // a fuzzed body compressed here, optionally with bytes after the stream
      const auto tail = in.shortPiece();
      const auto body = in.remaining();
      if (body.empty()) return 0;
      Bytes stream = compression::deflateRaw(body, mode / 3 % 10);
      stream.insert(stream.end(), tail.begin(), tail.end());
      boost::json::object metadata{{"bodyEncoding", "deflate-raw"},
                                   {"bodySize", static_cast<std::int64_t>(body.size())}};
      plaintext = headed(metadata, stream);
      original.emplace(body.begin(), body.end());
      break;
    }
  }

  const Outcome viewed = unframeView(plaintext);
  const Outcome moved = unframeMoved(plaintext);
  FUZZ_CHECK(viewed.index() == moved.index());
  if (const auto* error = std::get_if<std::string>(&viewed)) {
    FUZZ_CHECK(*error == std::get<std::string>(moved));
    FUZZ_CHECK(!original);
    return 0;
  }
  const auto& result = std::get<AppCipher::Unframed>(viewed);
  const auto& other = std::get<AppCipher::Unframed>(moved);
  FUZZ_CHECK(result.metadata == other.metadata);
  FUZZ_CHECK(result.body == other.body);

  // The head as the plaintext holds it.
  FUZZ_CHECK(plaintext.size() >= 4);
  const std::size_t length = (std::size_t{plaintext[0]} << 24) | (std::size_t{plaintext[1]} << 16) |
                             (std::size_t{plaintext[2]} << 8) | plaintext[3];
  FUZZ_CHECK(length <= AppCipher::maximumMetadata && 4 + length <= plaintext.size());
  const boost::json::value head =
      json::parse(std::string_view(reinterpret_cast<const char*>(plaintext.data()) + 4, length));
  FUZZ_CHECK(head.is_object() && head.as_object() == result.metadata);

  const boost::json::value* encoding = result.metadata.if_contains("bodyEncoding");
  if (encoding != nullptr && encoding->is_string()) {
    FUZZ_CHECK(encoding->as_string() == "deflate-raw");
    const auto stated = json::asInt64(result.metadata.at("bodySize"));
    FUZZ_CHECK(stated && static_cast<std::uint64_t>(*stated) == result.body.size());
    if (original) FUZZ_CHECK(result.body == *original);
  } else {
    FUZZ_CHECK(!original);
    FUZZ_CHECK(std::equal(result.body.begin(), result.body.end(), plaintext.begin() + 4 + length,
                          plaintext.end()));
    // Framed again (the metadata written anew, which may make it too long for a frame), it
    // unframes to the same.
    Bytes reframed;
    try {
      reframed = headed(result.metadata, result.body);
    } catch (const Error&) {
      return 0;
    }
    const Outcome again = unframeView(reframed);
    const auto* same = std::get_if<AppCipher::Unframed>(&again);
    FUZZ_CHECK(same && same->metadata == result.metadata && same->body == result.body);
  }
  return 0;
}
