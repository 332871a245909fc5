// Routing proofs signed by the service double's authority, and the standard signer registered
// with the double over the private RPC.

#include <gtest/gtest.h>

#include <chrono>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/routing_authority_double.hpp"
#include "tests/core/client/direct_fixture.hpp"
#include "tests/core/routing/routing_fixture.hpp"

namespace tamrel::testing {
namespace {

using Transport = DirectWorkspaceTransport;
// The numeric account from the fixture; the delegated cases below accept 24 digits and refuse 25
// digits or a non-numeric name, so only an all-digit owner yields a shared id.
const std::string owner = numericAccount;
// A lowercase UUID; the same id in capitals is refused as "Invalid project identity.", so the
// derived id depends on this exact spelling.
const std::string requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Thirty-two lowercase characters pass as a direct route id, while the same length in capitals is
// refused as "Invalid project route.".
const std::string project(32, 'a');

// What verifiedProjectRoute makes of a proof: the id, or the failure's message.
std::string outcome(const boost::json::object& proof, std::string_view authority) {
  // Turns both the returned id and a thrown Error into one string, so each expectation compares a
  // single value whichever way verification ends.
  try {
    return Transport::verifiedProjectRoute(proof, authority);
  } catch (const Error& e) {
    return e.message();
  }
}

// Builds a shared-project payload of exactly `bytes` bytes: the fixed head, then `x` padding, then
// the two closing characters. For example, 3,072 pads with 3,072 minus the head's length minus 2.
// Callers pass at least the head's length plus two.
std::string payloadOf(std::size_t bytes, int version = 1) {
  std::string head = R"({"version":)" + std::to_string(version) +
                     R"(,"kind":"shared","mode":"standard","id":")" + project + R"(","pad":")";
  std::string text = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  return text;
}

// The shared id that a delegated proof must name: the first 32 hex digits of SHA-256 over
// "account:request". It is compared against what verifiedProjectRoute returns.
std::string sharedID(std::string_view account, std::string_view request) {
  return sha256Hex(std::string(account) + ":" + std::string(request)).substr(0, 32);
}

// Each test gets its own signing authority, and `key` is its public form, which the tests
// base64-decode into raw key bytes.
class RoutingProofTest : public ::testing::Test {
 protected:
  RoutingAuthorityDouble authority;
  // Members initialise in declaration order, so `authority` already exists when its key is read
  // here.
  std::string key = authority.proofAuthority();
};

TEST_F(RoutingProofTest, DirectProofs) {
  EXPECT_EQ(outcome(authority.projectRouteProof(project), key), project);
  // Base64 of 3,072 bytes is 4,096 characters; of 3,075 bytes, 4,100.
  EXPECT_EQ(outcome(authority.sign(payloadOf(3'072)), key), project);
  // The 3,072-byte payload passes and this one is refused, so the size limit lies between the two
  // encoded lengths.
  boost::json::object longer = authority.sign(payloadOf(3'075));
  EXPECT_EQ(outcome(longer, key), "Invalid project routing proof.");
  // 3,072 bytes encode to base64 with no padding, so appending "=" makes the text malformed;
  // verification must refuse it rather than ignore the trailing character.
  boost::json::object padded = authority.sign(payloadOf(3'072));
  padded["payload"] = std::string(padded["payload"].as_string()) + "=";
  EXPECT_EQ(outcome(padded, key), "Invalid project routing proof.");

  // A key one byte short or one zero byte longer than the real key is refused, so the key must
  // have exactly the raw key's length.
  std::vector<std::uint8_t> raw = *base64Decode(key);
  std::vector<std::uint8_t> shorter(raw.begin(), raw.end() - 1), wider = raw;
  wider.push_back(0);
  EXPECT_EQ(outcome(authority.projectRouteProof(project), base64Encode(shorter)),
            "Invalid project routing proof.");
  EXPECT_EQ(outcome(authority.projectRouteProof(project), base64Encode(wider)),
            "Invalid project routing proof.");
  // A valid proof checked against a different authority's key must fail.
  RoutingAuthorityDouble other;
  EXPECT_EQ(outcome(authority.projectRouteProof(project), other.proofAuthority()),
            "Invalid project routing proof.");

  // A signature over the payload alone, without the proof label in front.
  crypto::Ed25519PrivateKey signer = crypto::Ed25519PrivateKey::generate();
  // The same payload fails when the bare signature is used and passes when signed through
  // RoutingAuthorityDouble::sign with the same key. Verification therefore requires the label that
  // sign adds.
  std::string payload =
      R"({"version":1,"kind":"shared","mode":"standard","id":")" + project + R"("})";
  boost::json::object bare{
      {"payload", base64Encode(payload)},
      {"signature", base64Encode(signer.sign(crypto::ByteView(
                        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())))}};
  EXPECT_EQ(outcome(bare, base64Encode(signer.publicKey().rawRepresentation())),
            "Invalid project routing proof.");
  // Any key given as the authority is accepted if the labelled signature matches it; trust comes
  // only from the key the caller supplies.
  EXPECT_EQ(outcome(RoutingAuthorityDouble::sign(payload, signer),
                    base64Encode(signer.publicKey().rawRepresentation())),
            project);

  // Version 2 is refused with its own message, separate from signature failures.
  EXPECT_EQ(outcome(authority.sign(payloadOf(200, 2)), key), "Invalid routing version.");
  // A correctly signed payload that is not a JSON object is reported as a malformed response.
  EXPECT_EQ(outcome(authority.sign(R"([1])"), key), "Invalid workspace response.");
  // A delegate-kind payload with no certificate is refused as a route, even though its signature
  // is valid.
  EXPECT_EQ(outcome(authority.sign(R"({"version":1,"kind":"delegate","mode":"standard","id":")" +
                                   project + R"("})"),
                    key),
            "Invalid project route.");
  EXPECT_EQ(outcome(authority.projectRouteProof(std::string(32, 'A')), key),
            "Invalid project route.");
  // A proof with no payload, and an empty object, both fail at the signature stage.
  EXPECT_EQ(outcome({{"signature", "AAAA"}}, key), "Invalid project routing proof.");
  EXPECT_EQ(outcome({}, key), "Invalid project routing proof.");

  // A certificate that is not an object leaves the proof a direct one.
  boost::json::object direct = authority.projectRouteProof(project);
  direct["certificate"] = "delegate";
  EXPECT_EQ(outcome(direct, key), project);
}

TEST_F(RoutingProofTest, DelegatedProofs) {
  // A well-formed delegated proof yields the id derived from owner and request, not an id written
  // in the payload by the caller.
  EXPECT_EQ(outcome(authority.delegatedProjectRouteProof(owner, requestId), key),
            sharedID(owner, requestId));
  // The capitalised request id is refused: the id must already be lowercase, since the derived
  // hash would differ.
  EXPECT_EQ(
      outcome(authority.delegatedProjectRouteProof(owner, "0F8FAD5B-D9CB-469F-A165-70867728950E"),
              key),
      "Invalid project identity.");
  // Twenty-four digits is the longest creator accepted; 25 digits, or a name with letters, fails.
  EXPECT_EQ(outcome(authority.delegatedProjectRouteProof(std::string(24, '9'), requestId), key),
            sharedID(std::string(24, '9'), requestId));
  EXPECT_EQ(outcome(authority.delegatedProjectRouteProof(std::string(25, '9'), requestId), key),
            "Invalid project creator.");
  EXPECT_EQ(outcome(authority.delegatedProjectRouteProof("acct-1", requestId), key),
            "Invalid project creator.");

  // The payload must name the certificate's owner and the id derived from owner and request.
  boost::json::object proof = authority.delegatedProjectRouteProof(owner, requestId);
  boost::json::object certificate = proof["certificate"].as_object();
  // Builds a proof whose payload is signed by `delegate` and whose certificate, signed by the
  // authority, names `owner` and the delegate's public key. Each case varies only the payload.
  auto delegateProof = [&](std::string payload, const crypto::Ed25519PrivateKey& delegate) {
    boost::json::object certificatePayload{
        {"version", 1},
        {"kind", "delegate"},
        {"owner", owner},
        {"device", "d"},
        {"public", base64Encode(delegate.publicKey().rawRepresentation())}};
    boost::json::object made = RoutingAuthorityDouble::sign(payload, delegate);
    made["certificate"] = authority.sign(json::write(certificatePayload));
    return made;
  };
  crypto::Ed25519PrivateKey delegate = crypto::Ed25519PrivateKey::generate();
  auto payload = [&](std::string_view who, std::string_view id) {
    return R"({"version":1,"kind":"shared","mode":"standard","id":")" + std::string(id) +
           R"(","owner":")" + std::string(who) + R"(","requestId":")" + requestId + R"("})";
  };
  // The payload names the certified owner and that owner's derived id, so verification succeeds.
  EXPECT_EQ(outcome(delegateProof(payload(owner, sharedID(owner, requestId)), delegate), key),
            sharedID(owner, requestId));
  // The payload's owner and id agree with each other, but the certificate names `owner`, so the
  // proof is refused.
  EXPECT_EQ(
      outcome(delegateProof(payload("7654321", sharedID("7654321", requestId)), delegate), key),
      "Invalid project identity.");
  // A direct project id in place of the derived one is refused.
  EXPECT_EQ(outcome(delegateProof(payload(owner, project), delegate), key),
            "Invalid project identity.");
  // Another owner named beside the id derived from the certified one.
  EXPECT_EQ(outcome(delegateProof(payload("7654321", sharedID(owner, requestId)), delegate), key),
            "Invalid project identity.");
  // Signed by another key than the certified one.
  boost::json::object forged = delegateProof(payload(owner, sharedID(owner, requestId)), delegate);
  // The authority's own signature does not stand in for the certified delegate key: only the key
  // named in the certificate may sign the payload.
  forged["signature"] = authority.sign(payload(owner, sharedID(owner, requestId)))["signature"];
  EXPECT_EQ(outcome(forged, key), "Invalid project routing proof.");
  // The certificate itself signed by another authority.
  RoutingAuthorityDouble other;
  // The certificate is checked against the given authority, so another authority's key rejects an
  // otherwise valid proof.
  EXPECT_EQ(outcome(proof, other.proofAuthority()), "Invalid project routing proof.");
}

// A device of a numeric account (the form delegate certificates carry), enrolled with the double.
class StandardSignerTest : public NumericAccountCase {
 protected:
  // The route table holds only the double's proof authority, which is what ensureStandardSigner
  // needs in order to register.
  void SetUp() override {
    NumericAccountCase::SetUp();
    table = {{"proofAuthority", service->routingAuthority().proofAuthority()}};
  }

  // Runs the loop until every registration RPC was acknowledged, and a little longer for the
  // client to finish with it.
  void settle() {
    // The double counts `deletes` per RPC; a zero means an RPC has not been acknowledged yet. The
    // extra 100 ms lets the client finish storing after the last acknowledgement.
    runLoopUntil([&] {
      for (const auto& rpc : service->rpcs())
        if (rpc.deletes == 0) return false;
      return true;
    });
    runLoopFor(std::chrono::milliseconds(100));
  }
  // Only requests to the signer registration path count, so other RPCs made during enrolment are
  // ignored.
  std::size_t registrationRPCs() {
    std::size_t n = 0;
    for (const auto& rpc : service->rpcs())
      if (rpc.request.path == std::string(Transport::prefix) + "auth/standard-signer") ++n;
    return n;
  }

  boost::json::object table;
};

// Two back-to-back calls cause a single registration, so a call made while one is in flight starts
// nothing new.
TEST_F(StandardSignerTest, OneRegistrationWhoseProofsVerify) {
  transport->ensureStandardSigner(table, device.record);
  transport->ensureStandardSigner(table, device.record);
  runLoopUntil([&] { return state().contains("standardSigner"); });
  settle();
  EXPECT_EQ(registrationRPCs(), 1u);
  ASSERT_EQ(service->routingAuthority().registrations.size(), 1u);

  RoutingState stored = state();
  // The stored signer records the authority it was registered under and a 32-byte private key.
  const boost::json::object signer = stored.at("standardSigner").as_object();
  EXPECT_EQ(signer.at("authority"), table.at("proofAuthority"));
  EXPECT_EQ(base64Decode(signer.at("private").as_string())->size(), 32u);

  // A stored signer is kept: later calls start nothing.
  transport->ensureStandardSigner(table, device.record);
  settle();
  EXPECT_EQ(registrationRPCs(), 1u);

  // Its proofs pass the delegated check under the authority.
  stored["routes"] = table;
  boost::json::object body{{"action", "create"}, {"requestId", requestId}};
  // The body's requestId together with the record's account gives the id that the signed payload
  // names.
  std::optional<boost::json::object> proof = Transport::standardProof(body, device.record, stored);
  ASSERT_TRUE(proof);
  EXPECT_EQ(
      Transport::verifiedProjectRoute(*proof, std::string(table.at("proofAuthority").as_string())),
      sharedID(owner, requestId));
  // The proof reuses the certificate stored at registration rather than requesting a new one.
  EXPECT_EQ(proof->at("certificate"), signer.at("certificate"));
  // The payload is written with sorted keys.
  std::vector<std::uint8_t> payload = *base64Decode(proof->at("payload").as_string());
  EXPECT_EQ(std::string(payload.begin(), payload.end()),
            R"({"id":")" + sharedID(owner, requestId) +
                R"(","kind":"shared","mode":"standard","owner":")" + owner + R"(","requestId":")" +
                requestId + R"(","version":1})");

  // No proof without a requestId, without an account, or under another authority.
  EXPECT_FALSE(Transport::standardProof({{"action", "create"}}, device.record, stored));
  EncryptedCredentials noAccount = device.record;
  noAccount.accountID.reset();
  EXPECT_FALSE(Transport::standardProof(body, noAccount, stored));
  stored["routes"].as_object()["proofAuthority"] = RoutingAuthorityDouble().proofAuthority();
  EXPECT_FALSE(Transport::standardProof(body, device.record, stored));
  stored["routes"].as_object().erase("proofAuthority");
  EXPECT_FALSE(Transport::standardProof(body, device.record, stored));
  // Neither the signer nor the table naming an authority still makes a proof.
  stored["standardSigner"].as_object().erase("authority");
  EXPECT_TRUE(Transport::standardProof(body, device.record, stored));
  // A private key that does not decode yields no proof instead of an error.
  stored["standardSigner"].as_object()["private"] = "not base64";
  EXPECT_FALSE(Transport::standardProof(body, device.record, stored));
}

// An explicit false forbids registration, and a table lacking proofAuthority has nothing to
// register with; neither sends an RPC.
TEST_F(StandardSignerTest, TablesThatForbidOrLackAnAuthorityRegisterNothing) {
  boost::json::object forbidden = table;
  forbidden["tamrelAllowed"] = false;
  transport->ensureStandardSigner(forbidden, device.record);
  transport->ensureStandardSigner({{"tamrelAllowed", true}}, device.record);
  settle();
  EXPECT_EQ(registrationRPCs(), 0u);

  // "tamrelAllowed" of another type does not forbid.
  boost::json::object allowed = table;
  // Only a boolean false forbids, so the number 0 still lets the signer be registered.
  allowed["tamrelAllowed"] = 0;
  transport->ensureStandardSigner(allowed, device.record);
  runLoopUntil([&] { return state().contains("standardSigner"); });
  EXPECT_TRUE(state().contains("standardSigner"));
}

TEST_F(StandardSignerTest, CertificatesThatDoNotMatchAreNotStored) {
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> edit;
  };
  const std::vector<Case> cases = {
      {"another account", [](auto& c) { c["owner"] = "7654321"; }},
      {"no account", [](auto& c) { c.erase("owner"); }},
      {"another device", [](auto& c) { c["device"] = std::string(32, '0'); }},
      {"another key", [](auto& c) { c["public"] = base64Encode(std::string(32, 'k')); }},
      {"another kind", [](auto& c) { c["kind"] = "shared"; }},
      {"another version", [](auto& c) { c["version"] = 2; }},
  };
  // For each case the double alters the certificate it returns, and the client must refuse to
  // store it.
  RoutingAuthorityDouble& authority = service->routingAuthority();
  for (const Case& k : cases) {
    authority.certificateEdit = k.edit;
    // Each attempt under a fresh connection key, so that no throttle applies.
    device.record.device = hexEncode(crypto::randomBytes(16));
    storeConnection(device.record);
    service->addDevice(device.registration());
    enroll();
    std::size_t before = registrationRPCs();
    transport->ensureStandardSigner(table, device.record);
    // Waits for this case's single RPC, then settles so that a late store would be seen.
    runLoopUntil([&] { return registrationRPCs() > before; });
    settle();
    EXPECT_EQ(registrationRPCs(), before + 1) << k.name;
    EXPECT_FALSE(state().contains("standardSigner")) << k.name;
  }
}

TEST_F(StandardSignerTest, AFailedRegistrationIsNotRetriedWithinThirtySeconds) {
  // The double answers registration with status 500, so no signer is stored.
  service->routingAuthority().signerStatus = 500;
  transport->ensureStandardSigner(table, device.record);
  runLoopUntil([&] { return registrationRPCs() == 1; });
  settle();
  EXPECT_FALSE(state().contains("standardSigner"));

  service->routingAuthority().signerStatus.reset();
  // A second call made right after the failure sends no RPC, because the failed attempt holds off
  // retries for thirty seconds.
  transport->ensureStandardSigner(table, device.record);
  settle();
  EXPECT_EQ(registrationRPCs(), 1u);
  EXPECT_FALSE(state().contains("standardSigner"));
}

}  // namespace
}  // namespace tamrel::testing
