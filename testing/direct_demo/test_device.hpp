#pragma once
// A device for tests, the demo and the benchmarks: a fresh identifier, X25519 key pair and
// connection token, the built-in relay and server key, and an account. Its connection record can
// be written into the keychain as the host app writes it after pairing, and registered with the
// service double.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/client/encrypted_credentials.hpp"
#include "testing/service_double/service_double.hpp"

namespace tamrel {

struct TestDevice {
  EncryptedCredentials record;
  std::string publicKey;  // standard Base64 of the device's X25519 public key

  static TestDevice make(std::optional<std::string> accountID = std::string("acct-1"));

  // What the service double needs to know of the device.
  ServiceDevice registration() const;
};

// Writes `record` as the keychain item "connection".
void storeConnection(const EncryptedCredentials& record);

// Stores a route table with no standard routes for `record`'s device: the router then sends
// its workspace requests sealed over the private RPC, and reads its saved views.
void storePrivateRouteTable(const EncryptedCredentials& record);

// The route table of `record`'s account in which `conversations` are end-to-end encrypted and
// nothing else is routed; the conversation catalogue is listed in clear.
boost::json::object privateConversationRoutes(const EncryptedCredentials& record,
                                              const std::vector<std::string>& conversations);

// Stores what the host app leaves in the routing state for the extensions: the account, its
// route table `routes`, and the private conversation catalogue as last read (`catalogue`, the
// items of the workspace's conversation list).
void storeRoutingState(const EncryptedCredentials& record, const boost::json::object& routes,
                       const boost::json::array& catalogue);

}  // namespace tamrel
