#include "core/client/app_cipher.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/client/built_in.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/secure_bytes.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

namespace hpke = crypto::hpke;
using Bytes = AppCipher::Bytes;
using ByteView = AppCipher::ByteView;

constexpr std::size_t encapsulatedKeySize = 32;
constexpr std::size_t lengthFieldSize = AppCipher::lengthFieldSize;
// The smallest reply plaintext: the length field and the two characters of "{}".
constexpr std::size_t minimumFrame = lengthFieldSize + 2;

ByteView cipherBytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A key decoded from the record, wiped when released.
crypto::SecureBytes decodeKey(std::string_view base64) {
  std::optional<std::vector<std::uint8_t>> decoded = base64Decode(base64);
  if (!decoded) throw encryptionError("Invalid encryption key.");
  crypto::SecureBytes key(decoded->begin(), decoded->end());
  crypto::cleanse(decoded->data(), decoded->size());
  return key;
}

// Sets up the sender of a request: PSK mode while the record holds an invitation's pre-shared
// key (the device's private key takes no part then), auth mode otherwise.
hpke::Sender requestSender(const EncryptedCredentials& keys, ByteView info) {
  // 1. The service's public key.
  const crypto::X25519PublicKey serverKey = crypto::X25519PublicKey::fromRaw(decodeKey(keys.serverKey));
  if (!keys.psk) {
    // 3. mode_auth: authenticated by the device's private key.
    const crypto::X25519PrivateKey deviceKey =
        crypto::X25519PrivateKey::fromRaw(decodeKey(keys.privateKey));
    return hpke::Sender::auth(AppCipher::suite(), serverKey, info, deviceKey);
  }
  // 4. mode_psk. RFC 9180 allows no empty pre-shared key in this mode, so an empty one is as
  // unusable as one that does not decode.
  const crypto::SecureBytes psk = decodeKey(*keys.psk);
  if (psk.empty()) throw encryptionError("Invalid encryption key.");
  return hpke::Sender::psk(AppCipher::suite(), serverKey, info, psk,
                           cipherBytesOf(built_in::envelopePskIdentity));
}

void checkSealedSize(ByteView sealed) {
  if (sealed.size() < AppCipher::sealOverhead ||
      sealed.size() > AppCipher::maximumPayload + AppCipher::sealOverhead)
    throw encryptionError("Invalid encrypted reply.");
}

// The checked head of a reply plaintext: its metadata object and where the body starts.
struct Head {
  boost::json::object metadata;
  std::size_t bodyOffset;
};

// The head of a plaintext of `size` bytes whose first bytes are `plaintext` (all of it, or at
// least the length field and the metadata).
Head readHead(ByteView plaintext, std::size_t size) {
  // 1. Sizes a frame can have.
  if (size < minimumFrame || size > AppCipher::maximumPayload)
    throw encryptionError("Invalid encrypted response.");
  // 2, 3. L, big-endian; the metadata must be within its limit and within the plaintext.
  const std::optional<std::size_t> headSize = AppCipher::headSize(plaintext, size);
  if (!headSize || plaintext.size() < *headSize) throw encryptionError("Invalid encrypted metadata.");
  // 4. One JSON object; a parse failure goes up as the parser reports it.
  boost::json::value metadata = json::parse(std::string_view(
      reinterpret_cast<const char*>(plaintext.data()) + lengthFieldSize, *headSize - lengthFieldSize));
  if (!metadata.is_object()) throw encryptionError("Invalid encrypted metadata.");
  return {std::move(metadata.as_object()), *headSize};
}

// The inflated size of a compressed body, or none when the metadata does not say the body is
// compressed (no "bodyEncoding", or one that is not a string).
std::optional<std::size_t> compressedBodySize(const boost::json::object& metadata, ByteView body) {
  const boost::json::value* encoding = metadata.if_contains("bodyEncoding");
  if (encoding == nullptr || !encoding->is_string()) return std::nullopt;
  // 0 stands for a "bodySize" that is missing or not an integer: both fail below.
  std::int64_t size = 0;
  if (const boost::json::value* sizeValue = metadata.if_contains("bodySize"))
    size = json::asInt64(*sizeValue).value_or(0);
  if (body.empty() || encoding->as_string() != "deflate-raw" || size < 1 ||
      static_cast<std::uint64_t>(size) > AppCipher::maximumInflatedBody)
    throw encryptionError("Invalid compressed response.");
  return static_cast<std::size_t>(size);
}

// Inflates into a zero-filled buffer one byte larger than the stated size, in one call: a stream
// that ends early, is corrupt or runs past the stated size produces a different count.
Bytes inflateBody(ByteView body, std::size_t size) {
  Bytes out(size + 1);
  if (compression::inflateRaw(out, body) != size)
    throw encryptionError("Incomplete compressed response.");
  out.pop_back();
  return out;
}

}  // namespace

Bytes AppCipher::frame(const boost::json::object& metadata, ByteView body) {
  const std::string json = json::write(metadata);
  if (json.size() > maximumMetadata) throw encryptionError("This request is too large.");
  if (lengthFieldSize + json.size() + body.size() > maximumPayload)
    throw encryptionError("This request is too large.");
  Bytes out;
  out.reserve(lengthFieldSize + json.size() + body.size());
  const auto length = static_cast<std::uint32_t>(json.size());
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void AppCipher::sealInto(ByteView frame, std::string_view id, const EncryptedCredentials& keys,
                         std::span<std::uint8_t> out) {
  if (out.size() != frame.size() + sealOverhead)
    throw std::invalid_argument("AppCipher::sealInto needs exactly frame size + 48 bytes");
  const Bytes requestInfo = info("request", keys.device, id);
  hpke::Sender sender = requestSender(keys, requestInfo);
  // The encapsulated key, then the ciphertext with its tag; info is also the AAD.
  std::copy(sender.encapsulatedKey().begin(), sender.encapsulatedKey().end(), out.begin());
  sender.sealInto(frame, requestInfo, out.subspan(encapsulatedKeySize));
}

Bytes AppCipher::seal(ByteView frame, std::string_view id, const EncryptedCredentials& keys) {
  Bytes out(frame.size() + sealOverhead);
  sealInto(frame, id, keys, out);
  return out;
}

void AppCipher::openInto(ByteView sealed, std::string_view id, const EncryptedCredentials& keys,
                         std::span<std::uint8_t> out) {
  // 1. Sizes a sealed frame can have.
  checkSealedSize(sealed);
  if (out.size() != sealed.size() - sealOverhead)
    throw std::invalid_argument("AppCipher::openInto needs exactly sealed size - 48 bytes");
  // 2. Replies are bound to the request's identifier under the kind "response".
  const Bytes replyInfo = info("response", keys.device, id);
  // 3. The device's private key.
  const crypto::X25519PrivateKey deviceKey =
      crypto::X25519PrivateKey::fromRaw(decodeKey(keys.privateKey));
  // 4. The encapsulated key.
  const ByteView encapsulatedKey = sealed.first(encapsulatedKeySize);
  // 5. The service's public key, which authenticates every reply (also while a psk is held).
  const crypto::X25519PublicKey serverKey = crypto::X25519PublicKey::fromRaw(decodeKey(keys.serverKey));
  // 6. mode_auth recipient.
  hpke::Recipient recipient =
      hpke::Recipient::auth(suite(), deviceKey, replyInfo, encapsulatedKey, serverKey);
  // 7. The rest is ciphertext and tag; an authentication failure goes up as it comes.
  recipient.openInto(sealed.subspan(encapsulatedKeySize), replyInfo, out);
}

Bytes AppCipher::open(ByteView sealed, std::string_view id, const EncryptedCredentials& keys) {
  checkSealedSize(sealed);  // before allocating for it
  Bytes plaintext(sealed.size() - sealOverhead);
  openInto(sealed, id, keys, plaintext);
  return plaintext;
}

namespace {

// The parts of a frame whose head was read and whose body is `body`.
AppCipher::Parts partsOf(Head&& head, ByteView body) {
  AppCipher::Parts parts{std::move(head.metadata), head.bodyOffset, std::nullopt};
  if (const std::optional<std::size_t> size = compressedBodySize(parts.metadata, body))
    parts.inflated = inflateBody(body, *size);
  return parts;
}

}  // namespace

AppCipher::Parts AppCipher::parts(ByteView plaintext) {
  Head head = readHead(plaintext, plaintext.size());
  const ByteView body = plaintext.subspan(head.bodyOffset);
  return partsOf(std::move(head), body);
}

AppCipher::Parts AppCipher::parts(ByteView head, ByteView body) {
  Head read = readHead(head, head.size() + body.size());
  if (read.bodyOffset != head.size()) throw encryptionError("Invalid encrypted metadata.");
  return partsOf(std::move(read), body);
}

std::optional<std::size_t> AppCipher::headSize(ByteView lengthField, std::size_t size) {
  if (lengthField.size() < lengthFieldSize || size < minimumFrame) return std::nullopt;
  const std::size_t length = (std::size_t{lengthField[0]} << 24) |
                             (std::size_t{lengthField[1]} << 16) |
                             (std::size_t{lengthField[2]} << 8) | std::size_t{lengthField[3]};
  if (length > maximumMetadata || size < lengthFieldSize + length) return std::nullopt;
  return lengthFieldSize + length;
}

AppCipher::Unframed AppCipher::unframe(ByteView plaintext) {
  Parts split = parts(plaintext);
  if (split.inflated) return {std::move(split.metadata), std::move(*split.inflated)};
  const ByteView body = plaintext.subspan(split.bodyOffset);
  return {std::move(split.metadata), Bytes(body.begin(), body.end())};
}

AppCipher::Unframed AppCipher::unframe(Bytes&& plaintext) {
  Parts split = parts(plaintext);
  if (split.inflated) return {std::move(split.metadata), std::move(*split.inflated)};
  // The body moves to the front of the buffer it is already in.
  plaintext.erase(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(split.bodyOffset));
  return {std::move(split.metadata), std::move(plaintext)};
}

Bytes AppCipher::info(std::string_view kind, std::string_view device, std::string_view id) {
  const std::string_view pieces[] = {built_in::envelopeInfoLabel, kind, "/", device, "/", id};
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  Bytes out(size);
  auto next = out.begin();
  for (std::string_view piece : pieces) next = std::copy(piece.begin(), piece.end(), next);
  return out;
}

const crypto::hpke::Suite& AppCipher::suite() {
  static const crypto::hpke::Suite cipherSuite = crypto::hpke::x25519Sha256AesGcm256;
  return cipherSuite;
}

Bytes AppCipher::keyData(std::string_view base64) {
  std::optional<std::vector<std::uint8_t>> decoded = base64Decode(base64);
  if (!decoded) throw encryptionError("Invalid encryption key.");
  return std::move(*decoded);
}

}  // namespace tamrel
