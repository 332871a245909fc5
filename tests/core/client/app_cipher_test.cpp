// The request envelope: framing and its size limits, sealing and opening against the service's
// side of HPKE, and taking replies apart, compressed bodies included.

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/client/app_cipher.hpp"
#include "core/client/built_in.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/json/json.hpp"
#include "tests/core/client/envelope_peer.hpp"

namespace tamrel {
namespace {

using testing::ByteView;
using testing::Bytes;
using testing::toBytes;
using testing::errorOf;
using testing::EnvelopePeer;

// The request id bound into every seal and open below; a reply sealed under any other id fails
// authentication, as the ReplyForAnotherRequest cases show.
constexpr std::string_view requestId = "6f1c2e4a-8b3d-4c5e-9f60-718293a4b5c6";

// A plaintext of the given 4-byte length field, metadata text and body.
Bytes rawFrame(std::uint32_t length, std::string_view json, ByteView body = {}) {
  // One presized buffer: growing a 4-byte vector by insert trips a GCC 12 -Warray-bounds false
  // positive at -O2.
  Bytes out(4 + json.size() + body.size());
  // The 4-byte length is written big-endian, most significant byte first, so a length of 65,537
  // becomes 00 01 00 01.
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  // The length field is taken as given rather than from json.size(), so the callers can forge
  // frames whose declared length disagrees with the bytes that follow, for example rawFrame(3,
  // "{}").
  std::copy(json.begin(), json.end(), out.begin() + 4);
  // The body starts right after the metadata text, at offset 4 + json.size(); for "{}" with a
  // 3-byte body that is offset 6, giving 9 bytes in all.
  std::copy(body.begin(), body.end(), out.begin() + 4 + static_cast<std::ptrdiff_t>(json.size()));
  return out;
}

// Takes the length from the text itself, so the framing is always consistent and only the JSON
// content or the body can be at fault; "{}" yields 00 00 00 02 '{' '}'.
Bytes rawFrame(std::string_view json, ByteView body = {}) {
  return rawFrame(static_cast<std::uint32_t>(json.size()), json, body);
}

// A metadata object whose JSON text is exactly `size` bytes: {"k":"xxx..."}.
boost::json::object metadataOfSize(std::size_t size) {
  // The fixed part {"k":""} is 8 characters, so size minus 8 filler characters gives exactly size
  // bytes; 65,536 needs 65,528 'x'. Callers pass at least 8.
  boost::json::object metadata;
  metadata["k"] = std::string(size - 8, 'x');
  // Checks that the writer adds no whitespace, since every limit test relies on this exact byte
  // count.
  EXPECT_EQ(json::write(metadata).size(), size);
  return metadata;
}

// Every AppCipher failure shares one domain and code 1, so the message string is the only thing
// that tells the cases apart.
void expectEncryptionError(const Error& error, std::string_view message) {
  EXPECT_EQ(error.domain(), "TamrelEncryption");
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.message(), message);
}

// Six bytes is the smallest well-formed plaintext: the 4-byte length plus "{}". The 32 MiB test
// subtracts exactly these 6 bytes.
TEST(AppCipherFrame, EmptyObjectAndEmptyBodyIsTheSmallestPlaintext) {
  const Bytes frame = AppCipher::frame({}, {});
  EXPECT_EQ(frame, (Bytes{0, 0, 0, 2, '{', '}'}));
  const AppCipher::Unframed unframed = AppCipher::unframe(ByteView(frame));
  EXPECT_TRUE(unframed.metadata.empty());
  EXPECT_TRUE(unframed.body.empty());
}

TEST(AppCipherFrame, LayoutIsLengthJsonThenBody) {
  boost::json::object metadata{{"id", "a/b"}, {"status", 200}};
  const Bytes body = toBytes("\x00\x01 body bytes");
  const Bytes frame = AppCipher::frame(metadata, body);
  const std::string json = R"({"id":"a/b","status":200})";
  EXPECT_EQ(frame, rawFrame(json, body));

  // Both unframe overloads, the borrowed view and the owned buffer, must give the same metadata
  // and body.
  for (AppCipher::Unframed unframed : {AppCipher::unframe(ByteView(frame)), AppCipher::unframe(Bytes(frame))}) {
    EXPECT_EQ(unframed.metadata, metadata);
    EXPECT_EQ(unframed.body, body);
  }
}

// Exactly 65,536 bytes of metadata is allowed, so the frame is 4 + 65,536 + 4 for "tail" = 65,544
// bytes.
TEST(AppCipherFrame, MetadataLimitIs65536Bytes) {
  const boost::json::object largest = metadataOfSize(AppCipher::maximumMetadata);
  const Bytes frame = AppCipher::frame(largest, toBytes("tail"));
  EXPECT_EQ(frame.size(), 4 + 65'536 + 4);
  EXPECT_EQ(AppCipher::unframe(ByteView(frame)).metadata, largest);

  // One byte over is refused on both sides with different wording: frame reports a request that is
  // too large, while unframe reports invalid metadata.
  expectEncryptionError(errorOf([&] { AppCipher::frame(metadataOfSize(65'537), {}); }),
                        "This request is too large.");
  const std::string tooLong = json::write(metadataOfSize(65'537));
  expectEncryptionError(errorOf([&] { AppCipher::unframe(ByteView(rawFrame(tooLong))); }),
                        "Invalid encrypted metadata.");
}

// maximumPayload is 33,554,432 bytes (32 MiB), so the largest body is 33,554,426 bytes once the
// 6-byte "{}" frame is counted.
TEST(AppCipherFrame, WholeFrameLimitIs32MiB) {
  // {} takes 2 bytes of metadata after the 4-byte length.
  Bytes body(AppCipher::maximumPayload - 6, 0x5a);
  const Bytes largest = AppCipher::frame({}, body);
  EXPECT_EQ(largest.size(), 33'554'432u);
  AppCipher::Unframed unframed = AppCipher::unframe(Bytes(largest));
  EXPECT_EQ(unframed.body.size(), body.size());
  EXPECT_EQ(unframed.body.front(), 0x5a);

  // One more body byte makes 33,554,433. frame refuses it as a request that is too large, and
  // unframe refuses the whole plaintext as an invalid response instead of an invalid metadata
  // error.
  body.push_back(0x5a);
  expectEncryptionError(errorOf([&] { AppCipher::frame({}, body); }), "This request is too large.");
  const Bytes tooLarge = rawFrame("{}", body);
  EXPECT_EQ(tooLarge.size(), 33'554'433u);
  expectEncryptionError(errorOf([&] { AppCipher::unframe(ByteView(tooLarge)); }),
                        "Invalid encrypted response.");
}

// Infinity has no JSON form, and the writer's error is passed on in the JSON domain rather than
// rewrapped as an encryption error.
TEST(AppCipherFrame, SerialisationFailureComesAsTheWriterReportsIt) {
  boost::json::object metadata{{"n", std::numeric_limits<double>::infinity()}};
  const Error error = errorOf([&] { AppCipher::frame(metadata, {}); });
  EXPECT_EQ(error.domain(), json::errorDomain);
}

struct MalformedCase {
  const char* name;
  Bytes plaintext;
  const char* message;  // null: the JSON parser's error
};

// Cases of 0 and 5 bytes fall below the 6-byte minimum and are reported as an invalid response. A
// bad declared length or a non-object top level is reported as invalid metadata. Text that fails
// to parse surfaces the parser's own error, and "{} {}" shows that anything after the object but
// inside the declared length counts as a parse failure.
TEST(AppCipherUnframe, MalformedPlaintexts) {
  const MalformedCase cases[] = {
      {"empty", {}, "Invalid encrypted response."},
      {"five bytes", rawFrame(1, "{"), "Invalid encrypted response."},
      {"length FF FF FF FF", rawFrame(0xFFFFFFFF, "{}"), "Invalid encrypted metadata."},
      {"length past the end", rawFrame(3, "{}"), "Invalid encrypted metadata."},
      {"length 65537 with enough bytes", rawFrame(65'537, std::string(65'537, ' ')),
       "Invalid encrypted metadata."},
      {"array", rawFrame("[1,2]"), "Invalid encrypted metadata."},
      {"string", rawFrame("\"text\""), "Invalid encrypted metadata."},
      {"not JSON", rawFrame("{x}"), nullptr},
      {"JSON then more inside the length", rawFrame("{} {}"), nullptr},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = errorOf([&] { AppCipher::unframe(ByteView(c.plaintext)); });
    if (c.message) {
      expectEncryptionError(error, c.message);
    } else {
      EXPECT_EQ(error.domain(), json::errorDomain);
    }
  }
}

// Produces zlib-format output, which carries a header and a checksum, at level 6. It shows that
// "deflate-raw" accepts only a bare DEFLATE stream. compressBound sizes the worst case, and the
// buffer is then trimmed to the size compress2 reports.
Bytes zlibWrapped(ByteView data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// expectedBody is read only when message is null. For the pass-through cases it is the
// still-compressed input.
struct EncodingCase {
  const char* name;
  boost::json::object metadata;
  Bytes body;
  const char* message;      // null: succeeds
  Bytes expectedBody = {};  // when it succeeds
};

TEST(AppCipherUnframe, BodyEncodingTable) {
  // 5,000 + 23 + 3,000 = 8,023 bytes of highly repetitive text, so the deflated form is much
  // smaller and a size mismatch is easy to produce.
  const Bytes text = toBytes(std::string(5000, 'a') + "the inflated reply body" + std::string(3000, 'z'));
  const Bytes deflated = compression::deflateRaw(text);
  const auto size = static_cast<std::int64_t>(text.size());

  // Only the exact, case-sensitive string "deflate-raw" triggers inflation. A missing, null or
  // non-string bodyEncoding passes the body through untouched. bodySize must be a positive integer
  // (an integral double counts) no larger than 33,488,892. A bad encoding name, an empty body or a
  // bad bodySize gives "Invalid compressed response.", while a stream that does not inflate to
  // exactly bodySize bytes gives "Incomplete compressed response.".
  const EncodingCase cases[] = {
      {"no bodyEncoding: DEFLATE data returned as it is", {{"bodySize", size}}, deflated, nullptr, deflated},
      {"bodyEncoding not a string", {{"bodyEncoding", 1}, {"bodySize", size}}, deflated, nullptr, deflated},
      {"bodyEncoding null", {{"bodyEncoding", nullptr}}, deflated, nullptr, deflated},
      {"deflate-raw", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size}}, deflated, nullptr, text},
      {"bodySize as an integral double", {{"bodyEncoding", "deflate-raw"}, {"bodySize", double(size)}},
       deflated, nullptr, text},
      {"other encoding", {{"bodyEncoding", "gzip"}, {"bodySize", size}}, deflated, "Invalid compressed response."},
      {"encoding differs in case", {{"bodyEncoding", "Deflate-Raw"}, {"bodySize", size}}, deflated,
       "Invalid compressed response."},
      {"empty body", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size}}, {}, "Invalid compressed response."},
      {"bodySize missing", {{"bodyEncoding", "deflate-raw"}}, deflated, "Invalid compressed response."},
      {"bodySize 0", {{"bodyEncoding", "deflate-raw"}, {"bodySize", 0}}, deflated, "Invalid compressed response."},
      {"bodySize negative", {{"bodyEncoding", "deflate-raw"}, {"bodySize", -5}}, deflated,
       "Invalid compressed response."},
      {"bodySize 33488893", {{"bodyEncoding", "deflate-raw"}, {"bodySize", 33'488'893}}, deflated,
       "Invalid compressed response."},
      {"bodySize text", {{"bodyEncoding", "deflate-raw"}, {"bodySize", std::to_string(size)}}, deflated,
       "Invalid compressed response."},
      {"bodySize fractional", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size + 0.5}}, deflated,
       "Invalid compressed response."},
      {"bodySize true", {{"bodyEncoding", "deflate-raw"}, {"bodySize", true}}, deflated,
       "Invalid compressed response."},
      {"bodySize one larger", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size + 1}}, deflated,
       "Incomplete compressed response."},
      {"bodySize one smaller", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size - 1}}, deflated,
       "Incomplete compressed response."},
      {"zlib-wrapped data", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size}}, zlibWrapped(text),
       "Incomplete compressed response."},
      {"stream cut short", {{"bodyEncoding", "deflate-raw"}, {"bodySize", size}},
       Bytes(deflated.begin(), deflated.end() - 8), "Incomplete compressed response."},
      {"not DEFLATE at all", {{"bodyEncoding", "deflate-raw"}, {"bodySize", 3}}, Bytes{0xff, 0xff, 0xff},
       "Incomplete compressed response."},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the real frame, so its metadata text and length prefix are consistent
    // and only the body-encoding rules are under test.
    const Bytes plaintext = AppCipher::frame(c.metadata, c.body);
    // Pass 0 unframes a borrowed view and pass 1 an owned copy, so both code paths meet every row
    // of the table.
    for (int owned = 0; owned < 2; ++owned) {
      if (c.message) {
        expectEncryptionError(errorOf([&] {
                                if (owned) AppCipher::unframe(Bytes(plaintext));
                                else AppCipher::unframe(ByteView(plaintext));
                              }),
                              c.message);
      } else {
        AppCipher::Unframed unframed =
            owned ? AppCipher::unframe(Bytes(plaintext)) : AppCipher::unframe(ByteView(plaintext));
        // The metadata comes back unchanged, bodyEncoding and bodySize included; only the body is
        // replaced by its inflated form.
        EXPECT_EQ(unframed.metadata, c.metadata);
        EXPECT_EQ(unframed.body, c.expectedBody);
      }
    }
  }
}

// 33,488,892 is maximumPayload minus the 4-byte length and the 65,536-byte metadata limit
// (33,554,432 − 65,540). The compressed frame of this many 'q's is far below the plaintext limit
// and inflates completely.
TEST(AppCipherUnframe, LargestCompressedBodyInflates) {
  const Bytes text(AppCipher::maximumInflatedBody, 'q');
  ASSERT_EQ(text.size(), 33'488'892u);
  boost::json::object metadata{{"bodyEncoding", "deflate-raw"}, {"bodySize", 33'488'892}};
  const AppCipher::Unframed unframed = AppCipher::unframe(AppCipher::frame(metadata, compression::deflateRaw(text)));
  EXPECT_EQ(unframed.body, text);
}

TEST(AppCipherSeal, RequestOpensOnTheServiceSideAndReplyOpensOnTheDevice) {
  EnvelopePeer peer;
  const Bytes frame = AppCipher::frame({{"id", requestId}, {"path", "/api/mobile/v1/session"}}, toBytes("request body"));

  const Bytes sealed = AppCipher::seal(frame, requestId, peer.keys);
  // The sealed form adds 48 bytes, which with this X25519/AES-GCM suite matches a 32-byte
  // encapsulated key plus a 16-byte tag.
  EXPECT_EQ(sealed.size(), frame.size() + 48);
  // openRequest opens as the service side would, so this proves the device's seal matches the
  // service's expectations end to end.
  EXPECT_EQ(peer.openRequest(sealed, requestId), frame);
  // A fresh ephemeral key each time.
  EXPECT_NE(AppCipher::seal(frame, requestId, peer.keys), sealed);

  const Bytes replyFrame = AppCipher::frame({{"id", requestId}, {"status", 200}}, toBytes("reply body"));
  // The service seals the reply, and the device opens it with the same credentials it used to seal
  // the request.
  const Bytes reply = peer.sealReply(replyFrame, requestId);
  const Bytes opened = AppCipher::open(reply, requestId, peer.keys);
  EXPECT_EQ(opened, replyFrame);
  const AppCipher::Unframed unframed = AppCipher::unframe(ByteView(opened));
  EXPECT_EQ(unframed.metadata.at("status"), 200);
  EXPECT_EQ(unframed.body, toBytes("reply body"));
}

TEST(AppCipherSeal, IntoCallerBuffers) {
  EnvelopePeer peer;
  const Bytes frame = AppCipher::frame({}, toBytes("x"));
  // Sealed straight into a wire buffer behind a preamble.
  Bytes wire = toBytes("PREAMBLE");
  // The destination holds the 8-byte preamble plus exactly frame.size() + sealOverhead bytes for
  // the sealed output.
  wire.resize(8 + frame.size() + AppCipher::sealOverhead);
  AppCipher::sealInto(frame, requestId, peer.keys, std::span(wire).subspan(8));
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 8), "PREAMBLE");
  EXPECT_EQ(peer.openRequest(ByteView(wire).subspan(8), requestId), frame);
  // The whole wire span is 8 bytes longer than the sealed output needs, and sealInto refuses it
  // with invalid_argument rather than writing a prefix of it.
  EXPECT_THROW(AppCipher::sealInto(frame, requestId, peer.keys, std::span(wire)), std::invalid_argument);

  // Opened into a reused buffer; a failed open leaves it zeroed.
  const Bytes reply = peer.sealReply(frame, requestId);
  // The buffer is prefilled with 0xee so that a successful open is seen to overwrite every byte.
  Bytes buffer(frame.size(), 0xee);
  AppCipher::openInto(reply, requestId, peer.keys, buffer);
  EXPECT_EQ(buffer, frame);
  // A different request id fails authentication, and openInto then leaves the destination all
  // zeros instead of any partial plaintext.
  EXPECT_THROW(AppCipher::openInto(reply, "other", peer.keys, buffer), Error);
  EXPECT_EQ(buffer, Bytes(frame.size(), 0));
  EXPECT_THROW(AppCipher::openInto(reply, requestId, peer.keys, std::span(buffer).first(3)), std::invalid_argument);
}

// A psk in the credentials switches sealing to PSK mode. The key is stored as Base64, so the 32
// raw bytes are encoded before being placed in the record.
TEST(AppCipherSeal, PskModeWhenTheRecordHoldsAPsk) {
  EnvelopePeer peer;
  const Bytes psk(32, 0x42);
  peer.keys.psk = base64Encode(psk);
  const Bytes frame = AppCipher::frame({{"invite", true}}, {});
  const Bytes sealed = AppCipher::seal(frame, requestId, peer.keys);
  // The service opens with the raw psk. An auth-mode open of the same ciphertext fails
  // authentication, showing the modes cannot be mixed.
  EXPECT_EQ(peer.openPskRequest(sealed, requestId, psk), frame);
  // Not auth mode: the device's key took no part.
  EXPECT_TRUE(crypto_error::is(errorOf([&] { peer.openRequest(sealed, requestId); }),
                               crypto_error::authenticationFailure));
  // With a psk the device's private key is not even read.
  peer.keys.privateKey = "not a key";
  // Sealing still succeeds with a private key that is not even valid Base64, so PSK sealing never
  // decodes it.
  EXPECT_EQ(peer.openPskRequest(AppCipher::seal(frame, requestId, peer.keys), requestId, psk), frame);
}

// Key decoding is strict: no spaces or line breaks, padding is required, and the standard alphabet
// is required, so base64url '-' is refused. An empty psk is refused by seal even though
// keyData("") decodes to empty bytes.
TEST(AppCipherSeal, KeysThatAreNotBase64OrEmptyPsk) {
  const Bytes frame = AppCipher::frame({}, {});
  struct KeyCase {
    const char* name;
    void (*spoil)(EncryptedCredentials&);
  };
  const KeyCase cases[] = {
      {"serverKey with a stray space", [](EncryptedCredentials& k) { k.serverKey.insert(4, " "); }},
      {"serverKey with a line break", [](EncryptedCredentials& k) { k.serverKey.insert(20, "\n"); }},
      {"serverKey unpadded", [](EncryptedCredentials& k) { k.serverKey.pop_back(); }},
      {"privateKey base64url", [](EncryptedCredentials& k) { k.privateKey = std::string(43, '-') + "="; }},
      {"psk not Base64", [](EncryptedCredentials& k) { k.psk = "***"; }},
      {"psk empty", [](EncryptedCredentials& k) { k.psk = ""; }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopePeer peer;
    c.spoil(peer.keys);
    expectEncryptionError(errorOf([&] { AppCipher::seal(frame, requestId, peer.keys); }), "Invalid encryption key.");
  }
  // Keys of the wrong size come as the crypto layer reports them.
  EnvelopePeer peer;
  // A well-formed Base64 key of the wrong length (31 bytes) passes decoding and fails in the
  // crypto layer with its own size error, not an encryption error.
  peer.keys.serverKey = base64Encode(Bytes(31, 1));
  EXPECT_TRUE(crypto_error::is(errorOf([&] { AppCipher::seal(frame, requestId, peer.keys); }),
                               crypto_error::incorrectKeySize));
  // A fresh peer restores valid keys, so only the oversized 33-byte private key is wrong in the
  // next check.
  peer = EnvelopePeer{};
  peer.keys.privateKey = base64Encode(Bytes(33, 1));
  EXPECT_TRUE(crypto_error::is(errorOf([&] { AppCipher::seal(frame, requestId, peer.keys); }),
                               crypto_error::incorrectKeySize));
}

TEST(AppCipherOpen, SealedSizeBoundaries) {
  EnvelopePeer peer;
  // 47 bytes is one short of the 48-byte overhead and is refused as an invalid reply before any
  // decryption is attempted.
  expectEncryptionError(errorOf([&] { AppCipher::open(Bytes(47, 0), requestId, peer.keys); }),
                        "Invalid encrypted reply.");
  // 48 bytes: an empty plaintext, which opens and then is too short to unframe.
  const Bytes empty = peer.sealReply({}, requestId);
  ASSERT_EQ(empty.size(), 48u);
  // 48 bytes opens to an empty plaintext, which then fails unframe as too short, below the 6-byte
  // minimum.
  const Bytes opened = AppCipher::open(empty, requestId, peer.keys);
  EXPECT_TRUE(opened.empty());
  expectEncryptionError(errorOf([&] { AppCipher::unframe(ByteView(opened)); }), "Invalid encrypted response.");

  // The largest reply opens; one byte more is refused before any key is used.
  const Bytes largestFrame = AppCipher::frame({}, Bytes(AppCipher::maximumPayload - 6, 7));
  Bytes largest = peer.sealReply(largestFrame, requestId);
  // The largest sealed reply is 33,554,432 + 48 = 33,554,480 bytes, and it opens to exactly
  // maximumPayload bytes.
  ASSERT_EQ(largest.size(), 33'554'480u);
  EXPECT_EQ(AppCipher::open(largest, requestId, peer.keys).size(), AppCipher::maximumPayload);
  largest.push_back(0);
  expectEncryptionError(errorOf([&] { AppCipher::open(largest, requestId, peer.keys); }),
                        "Invalid encrypted reply.");
}

TEST(AppCipherOpen, ReplyForAnotherRequestDeviceOrKindFails) {
  EnvelopePeer peer;
  const Bytes frame = AppCipher::frame({{"status", 200}}, {});
  struct Case {
    const char* name;
    Bytes reply;
  };
  // info binds the kind, the device and the id into the key schedule, so a reply sealed for a
  // different id, device or kind, including "request" itself, fails authentication instead of
  // opening.
  const Case cases[] = {
      {"another id", peer.sealReply(frame, "6f1c2e4a-8b3d-4c5e-9f60-718293a4b5c7")},
      {"another device", peer.sealReply(frame, requestId, "response", "fedcba9876543210fedcba9876543210")},
      {"kind request", peer.sealReply(frame, requestId, "request")},
      {"kind private-view-response", peer.sealReply(frame, requestId, "private-view-response")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(crypto_error::is(errorOf([&] { AppCipher::open(c.reply, requestId, peer.keys); }),
                                 crypto_error::authenticationFailure));
  }
  // A reply from another service key fails as well, even though the device key matches.
  EnvelopePeer other;
  // other keeps its own service key but takes peer's device key, so its reply reaches the right
  // device from the wrong sender, and an auth-mode open against peer's serverKey rejects it.
  other.deviceKey = std::move(peer.deviceKey);
  other.keys = peer.keys;
  EXPECT_TRUE(crypto_error::is(errorOf([&] { AppCipher::open(other.sealReply(frame, requestId), requestId, peer.keys); }),
                               crypto_error::authenticationFailure));
}

TEST(AppCipherOpen, RepliesAreAuthModeEvenWhileAPskIsHeld) {
  EnvelopePeer peer;
  peer.keys.psk = base64Encode(Bytes(32, 9));
  const Bytes frame = AppCipher::frame({{"ok", true}}, {});
  // Replies are opened in auth mode even while a psk is held, so the psk plays no part in opening.
  EXPECT_EQ(AppCipher::open(peer.sealReply(frame, requestId), requestId, peer.keys), frame);

  // Because open always decodes the private key, a non-Base64 value fails here as an invalid key,
  // unlike PSK sealing.
  peer.keys.privateKey = "@@@@";
  expectEncryptionError(errorOf([&] { AppCipher::open(peer.sealReply(frame, requestId), requestId, peer.keys); }),
                        "Invalid encryption key.");
}

TEST(AppCipherValues, InfoSuiteKeyDataAndLimits) {
  // The info string is the 13-byte label followed by kind/device/id joined with '/'.
  const Bytes info = AppCipher::info("private-view-response", "0123456789abcdef0123456789abcdef", "id-1");
  EXPECT_EQ(std::string(info.begin(), info.end()),
            std::string(built_in::envelopeInfoLabel) + "private-view-response/0123456789abcdef0123456789abcdef/id-1");
  EXPECT_EQ(built_in::envelopeInfoLabel.size(), 13u);
  EXPECT_EQ(built_in::envelopePskIdentity.size(), 16u);

  EXPECT_EQ(AppCipher::suite(), crypto::hpke::x25519Sha256AesGcm256);
  // suite() returns the same object on every call, not a fresh copy.
  EXPECT_EQ(&AppCipher::suite(), &AppCipher::suite());
  EXPECT_EQ(AppCipher::maximumPayload, 33'554'432u);

  // "AAEC/w==" decodes to 00 01 02 FF. The bad forms are unpadded, contain a space, end in a
  // newline, or use the base64url '_'.
  EXPECT_EQ(AppCipher::keyData("AAEC/w=="), (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(AppCipher::keyData(""), Bytes{});
  for (std::string_view bad : {"AAEC/w", "AAEC /w==", "AAEC/w==\n", "AAEC_w=="}) {
    SCOPED_TRACE(bad);
    expectEncryptionError(errorOf([&] { AppCipher::keyData(bad); }), "Invalid encryption key.");
  }
}

// encryptionError keeps the message word for word in message(), what() and the
// NSLocalizedDescriptionKey entry, with domain TamrelEncryption and code 1.
TEST(EncryptionError, DomainCodeAndMessageUnchanged) {
  const Error error = encryptionError("Sign in to Tamrel first.");
  EXPECT_EQ(error.domain(), "TamrelEncryption");
  EXPECT_EQ(error.code(), 1);
  EXPECT_STREQ(error.what(), "Sign in to Tamrel first.");
  EXPECT_EQ(error.userInfo(), (boost::json::object{{"NSLocalizedDescriptionKey", "Sign in to Tamrel first."}}));
}

}  // namespace
}  // namespace tamrel
