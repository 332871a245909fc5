#pragma once
// A device for tests, the demo and the benchmarks: a fresh identifier, X25519 key pair and
// connection token, the built-in relay and server key, and an account. Its connection record can
// be written into the keychain as the host app writes it after pairing, and registered with the
// service double.

#include <optional>
#include <string>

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

}  // namespace tamrel
