#pragma once
// The request envelope. A frame (4-byte big-endian metadata length L, L bytes of JSON object,
// then the body) is sealed with HPKE (RFC 9180; DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-256-GCM) between the device's key and the service's key of the connection record:
//
//   sealed message = 32-byte encapsulated key || ciphertext of the frame || 16-byte tag
//
// Requests are sealed in auth mode (the device's private key authenticates them), or in PSK mode
// while the record holds an invitation's pre-shared key; replies are always opened in auth mode
// (the service's key authenticates them). The info string binds kind, device and request
// identifier, and doubles as the additional authenticated data, so a reply opens only for the
// request it answers.
//
// Every operation is a pure function of its arguments, safe on any thread. Named failures are
// encryptionError values; key-size, HPKE and authentication failures of the crypto layer and
// JSON failures reach the caller as those layers report them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/client/encrypted_credentials.hpp"
#include "platform/crypto/hpke.hpp"

namespace tamrel {

class AppCipher {
 public:
  AppCipher() = delete;

  using Bytes = std::vector<std::uint8_t>;
  using ByteView = std::span<const std::uint8_t>;

  // The largest frame, and so the largest request body or reply plaintext: 32 MiB.
  static constexpr std::size_t maximumPayload = 33'554'432;
  // The largest metadata JSON text of a frame.
  static constexpr std::size_t maximumMetadata = 65'536;
  // A frame's first field: the metadata's length, 4 bytes big-endian.
  static constexpr std::size_t lengthFieldSize = 4;
  // What sealing adds to a frame: the encapsulated key and the AEAD tag.
  static constexpr std::size_t sealOverhead = 48;
  // The largest compressed reply body's inflated size: what fits beside the largest metadata.
  static constexpr std::size_t maximumInflatedBody = maximumPayload - (maximumMetadata + lengthFieldSize);

  struct Unframed {
    boost::json::object metadata;
    Bytes body;
  };

  // The frame of `metadata` and `body`. Throws "This request is too large." when the JSON text
  // exceeds maximumMetadata or the frame maximumPayload; a serialisation failure as json::write
  // reports it.
  static Bytes frame(const boost::json::object& metadata, ByteView body);

  // Seals a request frame under `id` for the record's service key: auth mode when the record has
  // no `psk`, PSK mode (with envelopePskIdentity) when it has one. A fresh ephemeral key each
  // time. "Invalid encryption key." for a key that is not standard Base64 and for an empty psk.
  static Bytes seal(ByteView frame, std::string_view id, const EncryptedCredentials& keys);
  // The same, written into `out`, which must be exactly frame.size() + sealOverhead bytes (so a
  // caller can seal straight into its wire buffer behind a preamble). A failure leaves `out`
  // unspecified.
  static void sealInto(ByteView frame, std::string_view id, const EncryptedCredentials& keys,
                       std::span<std::uint8_t> out);

  // Opens a reply sealed under `id` for the record's device key, authenticated by the record's
  // service key. "Invalid encrypted reply." for fewer than 48 or more than maximumPayload + 48
  // bytes; "Invalid encryption key." for a key that is not standard Base64.
  static Bytes open(ByteView sealed, std::string_view id, const EncryptedCredentials& keys);
  // The same, written into `out`, which must be exactly sealed.size() - sealOverhead bytes (a
  // buffer the caller reuses). A failed open leaves `out` zeroed.
  static void openInto(ByteView sealed, std::string_view id, const EncryptedCredentials& keys,
                       std::span<std::uint8_t> out);

  // Splits a reply plaintext into its metadata and body, inflating a body whose metadata says
  // "bodyEncoding": "deflate-raw" into exactly "bodySize" bytes.
  static Unframed unframe(ByteView plaintext);
  // The same, reusing the plaintext's storage for an uncompressed body.
  static Unframed unframe(Bytes&& plaintext);
  // The same, leaving an uncompressed body where it is in the plaintext (for a reader that
  // copies it on once, to where it is wanted).
  struct Parts {
    boost::json::object metadata;
    std::size_t bodyOffset = 0;     // where an uncompressed body starts in the plaintext
    std::optional<Bytes> inflated;  // a compressed body, inflated
  };
  static Parts parts(ByteView plaintext);
  // The same for a plaintext held in two places: its head (length field and metadata, exactly)
  // and its body. "Invalid encrypted metadata." when the head is not exactly that.
  static Parts parts(ByteView head, ByteView body);
  // The size of the head (length field and metadata) of a plaintext of `size` bytes that begins
  // with `lengthField` (at least its 4 bytes), or none when the field cannot be right; nothing
  // else is checked.
  static std::optional<std::size_t> headSize(ByteView lengthField, std::size_t size);

  // The HPKE info string: envelopeInfoLabel, kind, "/", device, "/", id. Kinds: "request",
  // "response", "private-view-response".
  static Bytes info(std::string_view kind, std::string_view device, std::string_view id);
  // The cipher suite.
  static const crypto::hpke::Suite& suite();
  // Decodes a key given as standard Base64 (nothing ignored); "Invalid encryption key." when it
  // does not decode.
  static Bytes keyData(std::string_view base64);
};

}  // namespace tamrel
