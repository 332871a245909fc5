#pragma once
// An invitation for tests and the demo: a device the service knows by its connection token and
// pre-shared key only, the invitation link the host app receives for it, and a workspace runtime
// that answers the device's pair packet with its final connection record.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/client/encrypted_credentials.hpp"
#include "testing/service_double/service_double.hpp"

namespace tamrel {

struct TestInvitation {
  // As the service knows the device before pairing: no public key, an invitation's psk.
  ServiceDevice device;

  static TestInvitation make(std::optional<std::string> accountID = std::string("acct-1"));

  // The link's JSON object: the record's fields (no "privateKey"), "psk" and "expires".
  boost::json::object linkFields(double expires) const;
  // "tamrel://pair#" and the object as unpadded base64url.
  std::string link(double expires) const;
  static std::string link(const boost::json::object& fields);

  // The invitation record as a completion that was cut short leaves it stored: the link's
  // record with a freshly generated device key, still holding the pre-shared key.
  EncryptedCredentials pendingRecord() const;
  // Writes, before the device's connection exists, a route table with no standard routes for
  // the device it is once paired: its requests then go sealed over the private RPC.
  void storePrivateRouteTableForPairing() const;
};

// What the workspace answers to pair packets; a test may change it between pairings.
struct PairingAnswer {
  // Merged into the final record's fields (null removes a field).
  boost::json::object extraFields;
  // The answer's status, and, when set, its whole body instead of the record.
  int status = 200;
  std::optional<std::string> body;
  // Pair packets answered so far, and the public keys they offered.
  int answered = 0;
  std::vector<std::string> offeredKeys;
};

// A runtime that answers pair packets of the invitation's device: the offered public key
// becomes the device's key at the service, the pre-shared key is dropped, a new connection token
// is issued, and the answer is the final record (enrolled in the invitation's account). Every
// other request goes to `next` (404 when none).
Runtime pairingRuntime(ServiceDouble& service, TestInvitation invitation,
                       std::shared_ptr<PairingAnswer> answer, Runtime next = {});

}  // namespace tamrel
