// The connection and routing-state store on a throwaway keychain.

#include "core/routing/routing_state_store.hpp"

#include <gtest/gtest.h>

#include "core/client/encrypted_keychain.hpp"
#include "core/model/coding.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url_request.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

// Reports a thrown Error as "domain:code:message", or "no error" if `f` returns normally.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.domain() + ":" + std::to_string(e.code()) + ":" + e.message();
  }
  return "no error";
}

// Every test starts with a fresh device whose connection record is already stored in the throwaway
// keychain.
class RoutingStateStoreTest : public KeychainCase {
 protected:
  void SetUp() override {
    KeychainCase::SetUp();
    device = TestDevice::make();
    storeConnection(device.record);
  }
  // Writes bytes straight to the routing-state item, bypassing saveRoutingState, so tests can
  // plant text it would never write.
  void storeRaw(std::string_view text, const EncryptedCredentials& keys) {
    EncryptedKeychain::save(bytesOf(text), routingStateKey(keys));
  }
  TestDevice device;
};

// A TestDevice made without an account name uses "acct-1"; a record without an account ID is keyed
// "pending".
TEST_F(RoutingStateStoreTest, KeysNameTheDeviceAndTheAccountOrPending) {
  EXPECT_EQ(routingStateKey(device.record), "direct-workspace-v1:" + device.record.device + ":acct-1");
  EncryptedCredentials pending = device.record;
  pending.accountID.reset();
  EXPECT_EQ(routingStateKey(pending), "direct-workspace-v1:" + device.record.device + ":pending");
}

// A missing item and JSON that is not an object both load as an empty state; text that does not
// parse throws instead.
TEST_F(RoutingStateStoreTest, LoadsEmptyForNoItemOrANonObjectAndThrowsForText) {
  EXPECT_TRUE(loadRoutingState(device.record).empty());
  storeRaw("[1,2]", device.record);
  EXPECT_TRUE(loadRoutingState(device.record).empty());
  storeRaw("not json", device.record);
  EXPECT_THROW(loadRoutingState(device.record), Error);
}

TEST_F(RoutingStateStoreTest, PendingAndAccountItemsAreSeparate) {
  EncryptedCredentials pending = device.record;
  pending.accountID.reset();
  storeConnection(pending);
  saveRoutingState({{"token", "p"}}, pending);

  // The record gains its account: later loads and saves use the account's item.
  storeConnection(device.record);
  // The account item starts empty: state saved while pending is not carried over to the account's
  // item.
  EXPECT_TRUE(loadRoutingState(device.record).empty());
  saveRoutingState({{"token", "a"}}, device.record);
  EXPECT_EQ(loadRoutingState(device.record).at("token"), "a");
  EXPECT_EQ(loadRoutingState(pending).at("token"), "p");
}

TEST_F(RoutingStateStoreTest, EmptyActivationsReadAsEncryptedInTheRouteTable) {
  struct Case {
    const char* stored;
    const char* loaded;
  } cases[] = {
      // Listed and "standard": "e2ee"; unlisted keeps its mode; listed but missing: added.
      {R"({"emptyActivations":{"AAAAAA":{},"BBBBBB":{}},"routes":{"contexts":{"AAAAAA":"standard","CCCCCC":"standard"},"version":1}})",
       R"({"emptyActivations":{"AAAAAA":{},"BBBBBB":{}},"routes":{"contexts":{"AAAAAA":"e2ee","CCCCCC":"standard","BBBBBB":"e2ee"},"version":1}})"},
      // No "routes": unchanged, and none is created.
      {R"({"emptyActivations":{"AAAAAA":{}}})", R"({"emptyActivations":{"AAAAAA":{}}})"},
      // "contexts" with a value that is not a string: replaced by the activations alone.
      {R"({"emptyActivations":{"AAAAAA":{}},"routes":{"contexts":{"CCCCCC":1}}})",
       R"({"emptyActivations":{"AAAAAA":{}},"routes":{"contexts":{"AAAAAA":"e2ee"}}})"},
      // Empty activations still give "routes" an empty "contexts".
      {R"({"emptyActivations":{},"routes":{}})", R"({"emptyActivations":{},"routes":{"contexts":{}}})"},
      // An activation that is not an object: the state stays as it is.
      {R"({"emptyActivations":{"AAAAAA":1},"routes":{"contexts":{"AAAAAA":"standard"}}})",
       R"({"emptyActivations":{"AAAAAA":1},"routes":{"contexts":{"AAAAAA":"standard"}}})"},
  };
  // Each stored text is loaded and compared as parsed JSON, so key order in the expected text does
  // not matter.
  for (const auto& c : cases) {
    storeRaw(c.stored, device.record);
    EXPECT_EQ(boost::json::value(loadRoutingState(device.record)), json::parse(c.loaded)) << c.stored;
  }
}

TEST_F(RoutingStateStoreTest, SaveKeepsUntouchedKeysAndStopsForAReplacedConnection) {
  // "future" is a key the store does not know; saving must carry it through unchanged.
  storeRaw(R"({"token":"t","creations":{"x":{"kind":"contexts"}},"future":[1]})", device.record);
  RoutingState state = loadRoutingState(device.record);
  state["expires"] = 5.5;
  saveRoutingState(state, device.record);
  EXPECT_EQ(boost::json::value(loadRoutingState(device.record)),
            json::parse(R"({"token":"t","creations":{"x":{"kind":"contexts"}},"future":[1],"expires":5.5})"));

  // A record that only gained `enrolled` or a new relay is the same connection.
  EncryptedCredentials touched = device.record;
  touched.enrolled = true;
  touched.relay = "https://elsewhere.test/api/app/relay";
  storeConnection(touched);
  // Only token, key, device and account identify the connection, so this save succeeds.
  EXPECT_NO_THROW(saveRoutingState({{"token", "u"}}, device.record));

  // Another token, key, device or account cancels the save and leaves the item alone.
  auto changes = std::vector<std::function<void(EncryptedCredentials&)>>{
      [](auto& r) { r.token = std::string(43, 'x'); },
      [](auto& r) { r.privateKey = TestDevice::make().record.privateKey; },
      [](auto& r) { r.device = TestDevice::make().record.device; },
      [](auto& r) { r.accountID.reset(); },
      [](auto& r) { r.accountID = "acct-2"; },
  };
  // Each change replaces the stored connection. Saving with the old record then throws
  // CancellationError and the item keeps "u".
  for (auto& change : changes) {
    EncryptedCredentials replaced = device.record;
    change(replaced);
    storeConnection(replaced);
    EXPECT_THROW(saveRoutingState({{"token", "v"}}, device.record), CancellationError);
    EXPECT_EQ(loadRoutingState(device.record).at("token"), "u");
  }
}

TEST_F(RoutingStateStoreTest, NoConnectionRecordMeansSignInFirst) {
  // Pointing the keychain at an empty root leaves no connection record, and both loading and the
  // unchanged-connection check report that sign-in is needed.
  configureKeychain({root_ / "empty", {"TEAM.com.example.shared"}});
  EXPECT_EQ(messageOf([] { loadConnection(); }), "TamrelEncryption:1:Sign in first.");
  EXPECT_EQ(messageOf([&] { ensureConnectionUnchanged(device.record); }),
            "TamrelEncryption:1:Sign in first.");
}

// Statuses 200 to 299 pass; 503 has its own retry message, and any other status puts its code in
// the message.
TEST(WorkspaceStatus, PassesOnly2xx) {
  struct Case {
    int status;
    const char* message;
  } cases[] = {
      {200, "no error"},
      {204, "no error"},
      {299, "no error"},
      {199, "TamrelEncryption:1:The workspace request could not complete (199)."},
      {300, "TamrelEncryption:1:The workspace request could not complete (300)."},
      {500, "TamrelEncryption:1:The workspace request could not complete (500)."},
      {503, "TamrelEncryption:1:The service is temporarily unavailable. Please try again shortly."},
  };
  for (const auto& c : cases) {
    HTTPResponse response;
    response.statusCode = c.status;
    EXPECT_EQ(messageOf([&] { checkWorkspaceStatus(response); }), c.message) << c.status;
  }
}

// Each digest is exactly 64 lowercase hex digits.
TEST(Sha256Hex, IsSixtyFourLowerCaseDigits) {
  EXPECT_EQ(sha256Hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tamrel::testing
