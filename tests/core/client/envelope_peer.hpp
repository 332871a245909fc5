#pragma once
// Both ends of the envelope for tests: a device's connection record, and the service's side that
// opens the device's requests and seals replies with the service's private key, as the loopback
// service does, on the platform HPKE directly.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/client/app_cipher.hpp"
#include "core/client/built_in.hpp"
#include "core/client/encrypted_credentials.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/errors/error.hpp"

namespace tamrel::testing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct EnvelopePeer {
  crypto::X25519PrivateKey deviceKey = crypto::X25519PrivateKey::generate();
  crypto::X25519PrivateKey serverKey = crypto::X25519PrivateKey::generate();
  EncryptedCredentials keys{
      .version = 1,
      .device = "0123456789abcdef0123456789abcdef",
      .relay = std::string(built_in::relayAddress),
      .token = std::string(43, 'T'),
      .serverKey = base64Encode(serverKey.publicKey().rawRepresentation()),
      .privateKey = base64Encode(ByteView(deviceKey.rawRepresentation())),
      .psk = std::nullopt,
      .enrolled = std::nullopt,
      .accountID = std::nullopt,
  };

  // The service opening a request that `keys` sealed in auth mode.
  Bytes openRequest(ByteView sealed, std::string_view id) const {
    const Bytes info = AppCipher::info("request", keys.device, id);
    auto recipient = crypto::hpke::Recipient::auth(crypto::hpke::x25519Sha256AesGcm256, serverKey, info,
                                                   sealed.first(32), deviceKey.publicKey());
    return recipient.open(sealed.subspan(32), info);
  }

  // The same for a request sealed in PSK mode.
  Bytes openPskRequest(ByteView sealed, std::string_view id, ByteView psk) const {
    const Bytes info = AppCipher::info("request", keys.device, id);
    auto recipient = crypto::hpke::Recipient::psk(crypto::hpke::x25519Sha256AesGcm256, serverKey, info,
                                                  sealed.first(32), psk,
                                                  toBytes(built_in::envelopePskIdentity));
    return recipient.open(sealed.subspan(32), info);
  }

  // The service sealing a reply frame for the device, under any kind, device and identifier.
  Bytes sealReply(ByteView frame, std::string_view id, std::string_view kind = "response",
                  std::string_view device = {}) const {
    const Bytes info = AppCipher::info(kind, device.empty() ? keys.device : device, id);
    auto sender = crypto::hpke::Sender::auth(crypto::hpke::x25519Sha256AesGcm256, deviceKey.publicKey(),
                                             info, serverKey);
    Bytes out = sender.encapsulatedKey();
    const Bytes ct = sender.seal(frame, info);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
  }
};

// Runs `operation` and returns the tamrel::Error it throws (a failure when it throws nothing).
template <class F>
Error errorOf(F&& operation) {
  try {
    operation();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Error("none", 0, "no error");
}

}  // namespace tamrel::testing
