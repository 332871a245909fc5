// Saved views read from the service double's private-view store over TLS.

#include <gtest/gtest.h>

#include <functional>

#include "platform/clock/clock.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/keychain/sec_item.hpp"
#include "tests/core/private/private_fixture.hpp"

namespace tamrel::testing {
namespace {

using SavedViewTest = PrivateCase;

const std::string invalidView = encryption("Invalid encrypted saved view.");
const std::string identity = encryption("Saved view identity did not match.");

// The view is stored at its canonical path and read with a prefixed route carrying wait and since;
// canonicalizing drops both and adds limit=40, so the read finds the same address, and the
// 5,000-byte body comes back decompressed.
TEST_F(SavedViewTest, ReadsTheViewAtTheCanonicalAddress) {
  StoredView view;
  view.path = "contexts/AB12CD/messages?limit=40";
  view.body = std::string(5000, 'm');  // goes into the frame compressed
  view.compress = true;
  view.revision = 3;
  view.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t"}};
  std::string address = put(view);
  put("widgets", R"({"widgets":[]})");

  auto item = read("/api/mobile/v1/contexts/AB12CD/messages?wait=25&since=9");
  EXPECT_EQ(textOf(item.body), view.body);
  EXPECT_EQ(item.metadata.at("path"), "contexts/AB12CD/messages?limit=40");
  EXPECT_EQ(item.metadata.at("headers").at("X-Trace"), "t");
  EXPECT_TRUE(item.online);
  EXPECT_EQ(textOf(read("widgets").body), R"({"widgets":[]})");
  // Reads are logged by canonical path, in order.
  EXPECT_EQ(views().reads(), (std::vector<std::string>{view.path, "widgets"}));

  // Sent with the direct session token; the revision is recorded.
  std::string token(json::asString(state().at("token")).value());
  // Each request to the private-view store must be a GET carrying the token from the routing
  // state.
  for (const auto& request : service->server().requests()) {
    if (request.path.starts_with("/v1/private/views/")) {
      EXPECT_EQ(request.headers.value("Authorization"), "Bearer " + token);
      EXPECT_EQ(request.method, "GET");
    }
  }
  // A successful read records the view's revision under its address.
  EXPECT_EQ(storedRevision(address), 3);
}

struct ReplyCase {
  std::string name;
  std::function<void(StoredView&)> change;
  std::string expected;  // a failure, or "no error"
};

// The reply must be 48 to 6,291,456 bytes: 47 and 6,291,457 fail early as invalid, while 48 and
// 6,291,456 get as far as decryption and fail authentication. The type may carry parameters but
// must be the octet-stream type, and statuses map to fixed messages.
TEST_F(SavedViewTest, ReplySizeTypeAndStatus) {
  // Only this "domain:code:" prefix is fixed, so those rows are checked with starts_with.
  const std::string authentication = std::string(crypto_error::domain) + ":" +
                                     std::to_string(crypto_error::authenticationFailure) + ":";
  const ReplyCase cases[] = {
      {"47 bytes", [](StoredView& v) { v.replySize = 47; }, invalidView},
      {"48 bytes", [](StoredView& v) { v.replySize = 48; }, authentication},
      {"6,291,456 bytes", [](StoredView& v) { v.replySize = 6'291'456; }, authentication},
      {"6,291,457 bytes", [](StoredView& v) { v.replySize = 6'291'457; }, invalidView},
      {"type with parameter",
       [](StoredView& v) { v.contentType = "application/octet-stream; x=1"; }, "no error"},
      {"JSON type", [](StoredView& v) { v.contentType = "application/json"; }, invalidView},
      {"503", [](StoredView& v) { v.status = 503; },
       encryption("The service is temporarily unavailable. Please try again shortly.")},
      {"500", [](StoredView& v) { v.status = 500; },
       encryption("The workspace request could not complete (500).")},
      {"403", [](StoredView& v) { v.status = 403; },
       encryption("The workspace request could not complete (403).")},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    StoredView view;
    view.path = "workspace";
    view.body = "{}";
    // Each row starts from a fresh view with a single change.
    c.change(view);
    put(view);
    std::string failure = readFailure("workspace");
    if (c.expected == authentication) {
      EXPECT_TRUE(failure.starts_with(authentication)) << failure;
    } else {
      EXPECT_EQ(failure, c.expected);
    }
  }
  // Nothing stored under the address.
  EXPECT_EQ(readFailure("skills"), notYetSynced);
}

// Metadata must match the request: syncedAt numeric and at most about 300 s ahead (299 passes, 301
// fails), version the number 1, owner, device, id and path matching, path in exact canonical form,
// and revision a positive integer no larger than 2^53 − 1 = 9,007,199,254,740,991.
TEST_F(SavedViewTest, IdentityFields) {
  const double now = clock::now();
  const std::pair<std::string, boost::json::object> cases[] = {
      {"no error", {{"syncedAt", now + 299}}},
      {identity, {{"syncedAt", now + 301}}},
      {identity, {{"syncedAt", "1"}}},
      {identity, {{"syncedAt", nullptr}}},
      {identity, {{"version", 2}}},
      {identity, {{"version", "1"}}},
      {identity, {{"version", nullptr}}},
      {identity, {{"owner", "acct-2"}}},
      {identity, {{"owner", nullptr}}},
      {identity, {{"device", "ffffffffffffffffffffffffffffffff"}}},
      {identity, {{"id", std::string(64, 'a')}}},
      {identity, {{"path", "x?b=2&a=1"}}},
      {identity, {{"path", "/api/mobile/v1/x?a=1&b=2"}}},
      {identity, {{"revision", 0}}},
      {identity, {{"revision", -1}}},
      {identity, {{"revision", 1.5}}},
      {identity, {{"revision", "2"}}},
      {identity, {{"revision", 9'007'199'254'740'992LL}}},
      {"no error", {{"revision", 9'007'199'254'740'991LL}}},
  };
  for (const auto& [expected, changes] : cases) {
    SCOPED_TRACE(json::write(changes));
    StoredView view;
    view.path = "x?a=1&b=2";
    view.body = "{}";
    view.metadataChanges = changes;
    std::string address = put(view);
    // Taken before the read so a failed read can be shown to leave it unchanged.
    boost::json::value before = storedRevision(address);
    // Read with the names reversed; canonicalizing sorts them back to the stored path's address.
    EXPECT_EQ(readFailure("x?b=2&a=1"), expected);
    // A failed read records nothing.
    if (expected != "no error") {
      EXPECT_EQ(storedRevision(address), before);
    }
  }
}

// The stored revision may only grow on full reads: an equal one passes without writing, an older
// one fails, and a newer one is stored.
TEST_F(SavedViewTest, RevisionRatchet) {
  std::string address = put("projects", "{}", 5);
  read("projects");
  EXPECT_EQ(storedRevision(address), 5);

  // The same revision again writes nothing: the stored 5.0 (a double) would come back as the
  // integer 5 if the state were saved.
  RoutingState routing = state();
  // Stored as a double on purpose; is_double after the next read proves that read wrote nothing.
  routing["privateViewRevisions"].as_object()[address] = 5.0;
  routing["marker"] = "kept";
  saveRoutingState(routing, device.record);
  EXPECT_EQ(textOf(read("projects").body), "{}");
  EXPECT_TRUE(storedRevision(address).is_double());

  // An older snapshot is refused and changes nothing.
  put("projects", R"({"old":true})", 4);
  EXPECT_EQ(readFailure("projects"), encryption("An older encrypted snapshot was rejected."));
  EXPECT_TRUE(storedRevision(address).is_double());

  // Chunk reads neither check nor record revisions.
  EXPECT_EQ(textOf(read("projects", true).body), R"({"old":true})");
  EXPECT_TRUE(storedRevision(address).is_double());

  // A newer one is returned and stored; other keys of the state are kept.
  put("projects", R"({"new":true})", 6);
  EXPECT_EQ(textOf(read("projects").body), R"({"new":true})");
  EXPECT_EQ(storedRevision(address), 6);
  // The marker surviving shows the revisions are updated inside the existing state, not by
  // replacing it.
  EXPECT_EQ(state().at("marker"), "kept");

  // A malformed revisions object counts as empty and is replaced.
  routing = state();
  // With the revisions treated as empty, revision 2 is accepted though 6 was stored before.
  routing["privateViewRevisions"] = "garbage";
  saveRoutingState(routing, device.record);
  put("projects", "{}", 2);
  read("projects");
  EXPECT_EQ(storedRevision(address), 2);
}

// Online needs the header to be exactly "true". When checked-at parses, it decides alone: under
// 120 s ago, or in the future, is online even if the sync is 0 s old. When it is missing or
// unparseable, syncedAt decides: 10 s ago is online, 200 s is not.
TEST_F(SavedViewTest, OnlineFlag) {
  struct Case {
    std::string name;
    std::optional<std::string> onlineHeader;
    std::optional<double> checkedAgo;  // seconds before now
    std::optional<std::string> checkedText;
    double syncedAgo;
    bool online;
  };
  const Case cases[] = {
      {"checked 119 s ago", "true", 119, {}, 1000, true},
      {"checked 120 s ago", "true", 120, {}, 0, false},
      {"checked in the future", "true", -500, {}, 1000, true},
      {"upper-case TRUE", "TRUE", 1, {}, 0, false},
      {"no header", std::nullopt, 1, {}, 0, false},
      {"synced recently, no checked-at", "true", {}, {}, 10, true},
      {"synced long ago, no checked-at", "true", {}, {}, 200, false},
      {"checked-at not a number", "true", {}, "soon", 10, true},
      {"checked-at not a number, old sync", "true", {}, "1e", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double now = clock::now();
    StoredView view;
    view.path = "schedule";
    view.body = "{}";
    view.syncedAt = now - c.syncedAgo;
    if (c.onlineHeader) {
      view.onlineHeader = c.onlineHeader;
    } else {
      // An empty header value stands for the "no header" row.
      view.onlineHeader = "";
    }
    if (c.checkedAgo) view.checkedAt = syncedAtText(now - *c.checkedAgo);
    if (c.checkedText) view.checkedAt = c.checkedText;
    put(view);
    // The flag is checked on chunk reads too.
    EXPECT_EQ(read("schedule", true).online, c.online);
  }
}

// The hook swaps the stored connection while the request is out; the read ends cancelled and
// records no revision under the first registration's address.
TEST_F(SavedViewTest, ConnectionChangedInFlightEndsWithCancellationAndWritesNothing) {
  put("workspace", "{}", 7);
  TestDevice other = TestDevice::make("acct-2");
  views().onRequest([&](const ServerRequest&) { storeConnection(other.record); });
  EXPECT_EQ(readFailure("workspace"), "cancelled");
  EXPECT_TRUE(storedRevision(views().address(registration(), "workspace")).is_null());

  // The record removed meanwhile.
  storeConnection(device.record);
  // This time the connection record is deleted mid-request, which ends in "Sign in first." and
  // again records nothing.
  views().onRequest([&](const ServerRequest&) {
    SecItemDelete(EncryptedKeychain::query(keychain_item::connection));
  });
  EXPECT_EQ(readFailure("workspace"), encryption("Sign in first."));
  storeConnection(device.record);
  EXPECT_TRUE(storedRevision(views().address(registration(), "workspace")).is_null());
}

// Without the token, a valid route fails as not ready and a bad route still gets its path message;
// neither reaches the store, as the empty read log shows.
TEST_F(SavedViewTest, NeedsTheDirectSessionToken) {
  put("workspace", "{}");
  RoutingState routing = state();
  routing.erase("token");
  saveRoutingState(routing, device.record);
  EXPECT_EQ(readFailure("workspace"), encryption("Direct connection is not ready."));
  EXPECT_EQ(readFailure("a?b?c"), encryption("Invalid private view path."));
  EXPECT_TRUE(views().reads().empty());
}

}  // namespace
}  // namespace tamrel::testing
