/*
 * Makes test devices and writes what a paired host app leaves behind: the connection record in the
 * keychain, and routing state holding a route table and a conversation catalogue. make fills the
 * record with a random id and token and a fresh X25519 key, and registration gives the double the
 * public half. Each route helper builds a RoutingState and passes it, with the record, to
 * saveRoutingState.
 */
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
  // 16 random bytes become a 32-character hex id; the token is 32 random bytes in base64url.
  device.record.device = hexEncode(crypto::randomBytes(16));
  device.record.relay = std::string(built_in::relayAddress);
  device.record.token = base64URLEncode(crypto::randomBytes(32));
  device.record.serverKey = std::string(built_in::defaultServerKey);
  // The private key lives only in the record; the public half is kept beside it for
  // registration().
  device.record.privateKey = base64Encode(key.rawRepresentation());
  device.record.accountID = std::move(accountID);
  device.publicKey = base64Encode(key.publicKey().rawRepresentation());
  return device;
}

ServiceDevice TestDevice::registration() const {
  // make never sets psk, so this passes on whatever value the record's psk holds.
  return ServiceDevice{record.device, record.token, publicKey, record.accountID, record.psk};
}

void storeConnection(const EncryptedCredentials& record) {
  // The span views `text`, which lives until save returns; the record is stored as its encoded
  // bytes under the connection item.
  std::string text = coding::encode(record);
  EncryptedKeychain::save(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          keychain_item::connection);
}

void storePrivateRouteTable(const EncryptedCredentials& record) {
  RoutingState routing;
  // An empty "routes" object is what leaves the device with no standard routes.
  routing["routes"] = boost::json::object();
  saveRoutingState(routing, record);
}

boost::json::object privateConversationRoutes(const EncryptedCredentials& record,
                                              const std::vector<std::string>& conversations) {
  boost::json::object contexts;
  // Each code maps to "e2ee", so a repeated code gives one entry; {"K7Q2ZD","P4M8XW"} gives two
  // contexts.
  for (const std::string& code : conversations) contexts[code] = "e2ee";
  return boost::json::object{{"version", 1},
                             {"owner", record.accountID.value_or("")},
                             {"device", record.device},
                             {"contexts", std::move(contexts)},
                             {"shared", boost::json::object()},
                             {"projects", boost::json::object()},
                             {"projectParents", boost::json::object()},
                             {"catalogues", 1}};
}

void storeRoutingState(const EncryptedCredentials& record, const boost::json::object& routes,
                       const boost::json::array& catalogue) {
  RoutingState state;
  // The account uid, like the table's owner, falls back to value_or's default when the record has
  // no account.
  state["account"] = boost::json::object{{"uid", record.accountID.value_or("")}};
  state["routes"] = routes;
  state["catalogue:contexts"] = catalogue;
  saveRoutingState(state, record);
}

}  // namespace tamrel
