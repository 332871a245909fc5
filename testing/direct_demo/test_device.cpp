#include "testing/direct_demo/test_device.hpp"

#include <span>

#include "core/client/built_in.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/model/coding.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"

namespace tamrel {

TestDevice TestDevice::make(std::optional<std::string> accountID) {
  TestDevice device;
  crypto::X25519PrivateKey key = crypto::X25519PrivateKey::generate();
  device.record.version = 1;
  device.record.device = hexEncode(crypto::randomBytes(16));
  device.record.relay = std::string(built_in::relayAddress);
  device.record.token = base64URLEncode(crypto::randomBytes(32));
  device.record.serverKey = std::string(built_in::defaultServerKey);
  device.record.privateKey = base64Encode(key.rawRepresentation());
  device.record.accountID = std::move(accountID);
  device.publicKey = base64Encode(key.publicKey().rawRepresentation());
  return device;
}

ServiceDevice TestDevice::registration() const {
  return ServiceDevice{record.device, record.token, publicKey, record.accountID, record.psk};
}

void storeConnection(const EncryptedCredentials& record) {
  std::string text = coding::encode(record);
  EncryptedKeychain::save(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          keychain_item::connection);
}

void storePrivateRouteTable(const EncryptedCredentials& record) {
  RoutingState routing;
  routing["routes"] = boost::json::object();
  saveRoutingState(routing, record);
}

}  // namespace tamrel
