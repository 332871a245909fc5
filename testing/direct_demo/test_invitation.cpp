/*
 * Models a device that has been invited but not yet paired, and the service side of pairing. make
 * draws a random id, connection token and pre-shared key. The link functions, pendingRecord and
 * storePrivateRouteTableForPairing derive the invitation link, the half-finished record and the
 * routing state from that device. pairingRuntime wraps another runtime: it takes /pair packets
 * from the invitation's device, logs each in a shared PairingAnswer, and on success registers the
 * device with its offered key and answers with the final record.
 */
#include "testing/direct_demo/test_invitation.hpp"

#include "core/client/built_in.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

TestInvitation TestInvitation::make(std::optional<std::string> accountID) {
  TestInvitation invitation;
  invitation.device.device = hexEncode(crypto::randomBytes(16));
  invitation.device.connectionToken = base64URLEncode(crypto::randomBytes(32));
  invitation.device.accountID = std::move(accountID);
  // make always sets psk, which linkFields and pendingRecord rely on when they read it.
  invitation.device.psk = base64Encode(crypto::randomBytes(32));
  return invitation;
}

boost::json::object TestInvitation::linkFields(double expires) const {
  boost::json::object fields;
  fields["version"] = 1;
  fields["device"] = device.device;
  fields["relay"] = built_in::relayAddress;
  fields["token"] = device.connectionToken;
  fields["serverKey"] = built_in::defaultServerKey;
  fields["psk"] = *device.psk;
  fields["expires"] = expires;
  return fields;
}

std::string TestInvitation::link(double expires) const {
  return link(linkFields(expires));
}

std::string TestInvitation::link(const boost::json::object& fields) {
  // The JSON text itself is encoded, so the link carries exactly the fields given, including any a
  // test altered.
  return "tamrel://pair#" + base64URLEncode(json::write(fields));
}

EncryptedCredentials TestInvitation::pendingRecord() const {
  EncryptedCredentials pending;
  pending.version = 1;
  pending.device = device.device;
  pending.relay = std::string(built_in::relayAddress);
  pending.token = device.connectionToken;
  pending.serverKey = std::string(built_in::defaultServerKey);
  // Each call generates a new key, so two pending records never share a private key.
  pending.privateKey = base64Encode(crypto::X25519PrivateKey::generate().rawRepresentation());
  pending.psk = device.psk;
  return pending;
}

void TestInvitation::storePrivateRouteTableForPairing() const {
  // Only the device and account are filled in; this record serves solely to compute
  // routingStateKey for the device once it is paired.
  EncryptedCredentials paired;
  paired.device = device.device;
  paired.accountID = device.accountID;
  // The state is saved as raw JSON straight into the keychain rather than through
  // saveRoutingState.
  const std::string_view state = R"({"routes":{}})";
  EncryptedKeychain::save(
      std::span(reinterpret_cast<const std::uint8_t*>(state.data()), state.size()),
      routingStateKey(paired));
}

Runtime pairingRuntime(ServiceDouble& service, TestInvitation invitation,
                       std::shared_ptr<PairingAnswer> answer, Runtime next) {
  // `service` is captured by reference, so the double must outlive the runtime; `answer` is
  // shared, so the test sees the counts and can change the reply between pairings.
  return [&service, invitation, answer,
          next](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    // Any other path, or a packet from another device, goes to `next`, or gets a 404 when none was
    // given.
    if (request.path != "/pair" || request.device != invitation.device.device) {
      if (next) co_return co_await next(std::move(request));
      co_return RuntimeResponse{
          404, {{"Content-Type", "application/json"}}, R"({"error":"Not found"})"};
    }
    // The count rises before parsing, so malformed packets count too.
    ++answer->answered;
    std::string offered;
    // A body that fails to parse or has no "publicKey" still pushes an empty key, so offeredKeys
    // keeps one entry per answered packet.
    try {
      boost::json::value body = json::parse(request.body);
      if (auto fields = json::asStringObject(body); fields && fields->contains("publicKey"))
        offered = fields->at("publicKey");
    } catch (const Error&) {
    }
    answer->offeredKeys.push_back(offered);
    // A non-200 status or a set body answers without registering the device; status 200 with a
    // body set also skips registration.
    if (answer->status != 200 || answer->body)
      co_return RuntimeResponse{
          answer->status, {{"Content-Type", "application/json"}}, answer->body.value_or("{}")};

    // The registered device drops the psk, takes the offered key (empty when none came) and gets a
    // new token, which the answer carries.
    ServiceDevice paired = invitation.device;
    paired.psk.reset();
    paired.publicKey = offered;
    paired.connectionToken = base64URLEncode(crypto::randomBytes(32));
    service.addDevice(paired);

    boost::json::object record;
    record["version"] = 1;
    record["device"] = paired.device;
    record["relay"] = built_in::relayAddress;
    record["token"] = paired.connectionToken;
    record["serverKey"] = built_in::defaultServerKey;
    // "enrolled" is true only when the invitation has an account.
    record["enrolled"] = paired.accountID.has_value();
    if (paired.accountID) record["accountID"] = *paired.accountID;
    // Extra fields are applied last, so they override: {"enrolled": null} removes "enrolled", and
    // {"relay": "x"} replaces the relay.
    for (const auto& [name, value] : answer->extraFields) {
      if (value.is_null())
        record.erase(name);
      else
        record[name] = value;
    }
    co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, json::write(record)};
  };
}

}  // namespace tamrel
