// Enrollment, renewal and revocation against the service double over TLS. The wall clock is a
// manual one, so expiries can sit exactly on their boundaries; the transfers use real time.

#include <gtest/gtest.h>

#include "platform/clock/clock.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;

class DirectEnrollmentTest : public DirectCase {
 protected:
  void SetUp() override {
    // The manual clock goes in before the base setup, so everything the base creates reads the
    // controllable time. TearDown reverses this order.
    previousClock = clock::install(manual);
    DirectCase::SetUp();
  }
  void TearDown() override {
    DirectCase::TearDown();
    clock::install(previousClock);
  }
  // Writes routing state straight into the record's storage, which lets a test place an expiry
  // exactly on a boundary.
  void setState(const RoutingState& s) { saveRoutingState(s, device.record); }
  // Counts every request the service double's server has received, which shows whether a call went
  // out at all.
  std::size_t traffic() { return service->server().requests().size(); }

  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previousClock;
};

// Setting grantBody to "[]" makes the grant unusable, so both concurrent callers fail, and a
// single recorded digest shows they shared one request.
TEST_F(DirectEnrollmentTest, ConcurrentCallersShareOneAttemptAndItsOutcome) {
  // Both fail with the same error from one request.
  service->knobs().grantBody = "[]";
  Task<void> first = spawn(transport->ensureEnrollment(device.record));
  Task<void> second = spawn(transport->ensureEnrollment(device.record));
  EventLoop::runWhile([&] { return !first.isFinished() || !second.isFinished(); }, 60,
                      "!first.isFinished() || !second.isFinished()");
  std::string firstFailure = failureOf(first.value());
  EXPECT_EQ(firstFailure, encryption("Invalid workspace response."));
  EXPECT_EQ(failureOf(second.value()), firstFailure);
  // Exactly one digest means the two callers caused one enrollment request between them.
  ASSERT_EQ(service->enrolledDigests().size(), 1u);

  // The pending token survived the failure: the next attempt is a new request with the same
  // digest, and both callers succeed together.
  std::string pending(json::asString(state().at("pendingToken")).value());
  // After the failure only pendingToken is stored, with no token, so the retry can present the
  // same value.
  EXPECT_EQ(pending.size(), 43u);
  EXPECT_FALSE(state().contains("token"));
  service->knobs().grantBody.reset();
  first = spawn(transport->ensureEnrollment(device.record));
  second = spawn(transport->ensureEnrollment(device.record));
  EventLoop::runWhile([&] { return !first.isFinished() || !second.isFinished(); }, 60,
                      "!first.isFinished() || !second.isFinished()");
  EXPECT_EQ(failureOf(first.value()), "no error");
  EXPECT_EQ(failureOf(second.value()), "no error");
  auto digests = service->enrolledDigests();
  ASSERT_EQ(digests.size(), 2u);
  // The second attempt sends the same digest as the first, which proves the pending token was
  // reused rather than regenerated.
  EXPECT_EQ(digests[1], digests[0]);
  EXPECT_EQ(digests[0], sha256Hex(pending));

  // On success pendingToken becomes token, and expires is the manual now plus the service's
  // grantLifetime.
  RoutingState enrolled = state();
  EXPECT_EQ(enrolled.at("token"), pending.c_str());
  EXPECT_FALSE(enrolled.contains("pendingToken"));
  EXPECT_EQ(json::asNumber(enrolled.at("expires")), manual->now() + service->knobs().grantLifetime);
}

// The cases run in order on one state, so the counts are cumulative. More than 86,400 seconds left
// does nothing, 86,400 down to just above 0 renews, and 0 or less enrolls afresh.
TEST_F(DirectEnrollmentTest, ExpiryDecidesBetweenNothingRenewalAndEnrollment) {
  enroll();
  std::string token(json::asString(state().at("token")).value());
  struct Case {
    double ahead;  // the stored expiry minus now
    int renewals;
    std::size_t enrollments;
  } cases[] = {
      {86'400.001, 0, 1},  // more than a day left: nothing happens
      {86'400, 1, 1},      // exactly a day: renewal
      {10, 2, 1},          // due: renewal
      {0, 2, 2},           // expired: a new enrollment
  };
  for (const auto& c : cases) {
    RoutingState s = state();
    s["expires"] = manual->now() + c.ahead;
    setState(s);
    run(transport->ensureEnrollment(device.record));
    EXPECT_EQ(service->renewals(), c.renewals) << c.ahead;
    EXPECT_EQ(service->enrolledDigests().size(), c.enrollments) << c.ahead;
  }
  // Renewal kept the token; the enrollment after expiry replaced it with a new one.
  std::string now(json::asString(state().at("token")).value());
  EXPECT_NE(now, token);
  EXPECT_EQ(sha256Hex(now), service->enrolledDigests().back());
}

// A grant is stored only if origin is the service origin, owner matches (acct-1 here), device is
// this record's id, rpc is literally true, and expires is a number after now and below now +
// 2,678,400 (31 × 86,400). Every other grant stores no token.
TEST_F(DirectEnrollmentTest, GrantsThatDoNotMatchStoreNothing) {
  const std::string mismatch = encryption("Enrollment did not match this account.");
  double now = manual->now();
  auto grant = [&](std::string_view origin, std::optional<std::string> owner, std::string deviceID,
                   std::string rpc, std::string expires) {
    std::string text = R"({"origin":")" + std::string(origin) + "\",";
    if (owner) text += R"("owner":")" + *owner + "\",";
    return text + R"("device":")" + deviceID + R"(","rpc":)" + rpc + R"(,"expires":)" + expires + "}";
  };
  const std::string origin(built_in::serviceOrigin);
  const std::string id = device.record.device;
  // Times go through the JSON writer, so fractional seconds appear exactly as the client would
  // read them back.
  auto at = [](double t) { return json::write(boost::json::value(t)); };
  struct Case {
    std::string body;
    std::string failure;
  } cases[] = {
      {grant("https://elsewhere.test", "acct-1", id, "true", at(now + 100)), mismatch},
      {grant(origin, std::nullopt, id, "true", at(now + 100)), mismatch},
      {grant(origin, "acct-2", id, "true", at(now + 100)), mismatch},
      {grant(origin, "acct-1", std::string(32, 'a'), "true", at(now + 100)), mismatch},
      {grant(origin, "acct-1", id, "false", at(now + 100)), mismatch},
      {grant(origin, "acct-1", id, "\"true\"", at(now + 100)), mismatch},
      {grant(origin, "acct-1", id, "true", at(now)), mismatch},
      {grant(origin, "acct-1", id, "true", at(now + 2'678'400)), mismatch},
      {grant(origin, "acct-1", id, "true", "\"soon\""), mismatch},
      {"[]", encryption("Invalid workspace response.")},
      {"grant", "TamrelJSON:1:"},
      // The one that fits: just under 31 days.
      {grant(origin, "acct-1", id, "true", at(now + 2'678'399)), "no error"},
  };
  for (const auto& c : cases) {
    service->knobs().grantBody = c.body;
    std::string failure = failureOf(transport->ensureEnrollment(device.record));
    // starts_with is used because the JSON parse error message continues past its "TamrelJSON:1:"
    // prefix.
    EXPECT_TRUE(failure.starts_with(c.failure)) << c.body << ": " << failure;
    if (c.failure != "no error") {
      EXPECT_FALSE(state().contains("token")) << c.body;
    }
  }
}

// A record made without an account refuses any grant that names an owner and accepts the same
// grant once owner is removed.
TEST_F(DirectEnrollmentTest, ARecordWithoutAccountAcceptsOnlyAGrantWithoutOwner) {
  TestDevice loose = TestDevice::make(std::nullopt);
  storeConnection(loose.record);
  service->addDevice(loose.registration());
  double expires = manual->now() + 1000;
  boost::json::object grant{{"origin", built_in::serviceOrigin}, {"owner", "acct-1"},
                            {"device", loose.record.device}, {"rpc", true}, {"expires", expires}};
  service->knobs().grantBody = json::write(grant);
  EXPECT_EQ(failureOf(transport->ensureEnrollment(loose.record)),
            encryption("Enrollment did not match this account."));
  grant.erase("owner");
  service->knobs().grantBody = json::write(grant);
  EXPECT_EQ(failureOf(transport->ensureEnrollment(loose.record)), "no error");
  EXPECT_TRUE(loadRoutingState(loose.record).contains("token"));
}

TEST_F(DirectEnrollmentTest, AConnectionReplacedDuringEnrollmentCancelsItAndStoresNoToken) {
  // The knobs make the double swap in another device's encoded record during a request under the
  // account-auth path, so the enrollment ends as cancelled and no token is kept.
  service->knobs().rewritePathPrefix = std::string(DirectWorkspaceTransport::prefix) + "account-auth";
  service->knobs().rewriteRecord = coding::encode(TestDevice::make().record);
  EXPECT_EQ(failureOf(transport->ensureEnrollment(device.record)), "cancelled");
  EXPECT_FALSE(state().contains("token"));
}

TEST_F(DirectEnrollmentTest, RevocationChecksTheIdentifierAndNeedsAToken) {
  std::string other = TestDevice::make().record.device;
  std::string upper = other;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // If the identifier contains no letters, uppercasing leaves it unchanged, so the first character
  // is forced to differ and the case stays invalid.
  if (upper == other) upper[0] = 'A';

  // Before enrollment: a bad identifier fails, a good one returns without traffic.
  EXPECT_EQ(failureOf(transport->revokeDevice(upper, device.record)), encryption("Invalid device."));
  EXPECT_EQ(failureOf(transport->revokeDevice(other + "0", device.record)), encryption("Invalid device."));
  EXPECT_EQ(failureOf(transport->revokeDevice(other, device.record)), "no error");
  EXPECT_EQ(traffic(), 0u);

  enroll();
  EXPECT_EQ(failureOf(transport->revokeDevice(other, device.record)), "no error");
  EXPECT_EQ(service->revokedDevices(), std::vector<std::string>{other});
  // A one-time 500 fault on the revoke path surfaces with the status in the message, and it leaves
  // the stored token untouched.
  service->server().addFault({"/v1/auth/revoke", 1, {}, false, {}, 500u});
  EXPECT_EQ(failureOf(transport->revokeDevice(device.record.device, device.record)),
            encryption("The workspace request could not complete (500)."));
  // Nothing local changes, even for the device's own identifier.
  EXPECT_TRUE(state().contains("token"));
}

}  // namespace
}  // namespace tamrel::testing
