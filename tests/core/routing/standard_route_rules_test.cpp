// The standard-route decision over one route table and its helpers.

#include "core/routing/standard_route_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/json/json.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {
namespace {

// Ids of the route table below: a standard and an encrypted conversation, shared project and
// project, a project of the device itself, and a project whose shared parent is encrypted.
const std::string c = "ABC123", ce = "E2E123";
// The shared and project ids are 32 repeated characters each, so one route like "shared-projects/"
// + s stays a well-formed id; only se and pe are marked e2ee in the table that SetUp builds.
const std::string s(32, 'a'), se(32, 'e');
const std::string p(32, 'b'), pe(32, 'f'), pChild(32, 'c');
// This id has a "native-" prefix, unlike the plain 32-character ids. The tests allow a plain GET
// of contexts/c/projects/native but refuse its /export route, which the same conversation allows
// for p.
const std::string native = "native-" + std::string(32, 'd');
// The requestId of every creation case. The upper-case form of this uuid is also accepted, and
// standardCreationBody writes it back in this lower-case form.
const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Sixty-four characters, the length accepted for the id of respond and cancel-invite actions. The
// invitation test also lists it as an incoming e2ee invitation.
const std::string hex64(64, '7');

using Edit = std::function<void(boost::json::object& routes, EncryptedCredentials& keys)>;

// One request and the decision it should get. When edit is set, it changes this case's copies of
// the route table and credentials before the check runs; nullptr leaves them as SetUp built them.
struct Case {
  std::string route;
  std::string method;
  std::string body;
  bool allowed;
  Edit edit = nullptr;
};

// Writes method, route and body as the failure message, so a failing entry in a long case list can
// be told apart from its neighbours.
void print(std::ostream& out, const Case& k) {
  out << k.method << " " << k.route << " " << k.body;
}

// Erases one top-level key from the route table copy. If the key is already absent, the table is
// left unchanged.
Edit without(std::string key) {
  return [key](boost::json::object& routes, EncryptedCredentials&) { routes.erase(key); };
}
// Sets or overwrites one id in a named map. For example, withEntry("shared", se, "standard") turns
// se from e2ee to standard, which makes pChild readable. The map must already exist as an object,
// since as_object on the null that operator[] inserts for a missing key throws.
Edit withEntry(std::string table, std::string id, std::string mode) {
  return [=](boost::json::object& routes, EncryptedCredentials&) {
    routes[table].as_object()[id] = mode;
  };
}

// One value of the map that is not a string: the whole map then counts as absent.
Edit withNumberIn(std::string table) {
  // The key "X00000" is used nowhere else. With "projects" made absent, projects/p is refused.
  // With "projectParents" made absent, projects/pChild is allowed, because no encrypted parent is
  // found for it.
  return [=](boost::json::object& routes, EncryptedCredentials&) {
    routes[table].as_object()["X00000"] = 5;
  };
}

// Concatenates piece n times to reach a size at a limit. For example, 500 copies of "%C3%BC" is
// 3000 characters, yet the skills query it forms is accepted like 500 plain 'v', so that limit is
// not on the raw encoded length.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += piece;
  return text;
}

// Each test gets a freshly made device whose connection is stored in the keychain, and a route
// table owned by that device's account and device. Every case then works on copies of these.
class StandardRouteRulesTest : public KeychainCase {
 protected:
  void SetUp() override {
    // The base keychain setup runs first, so the keychain is ready before storeConnection writes
    // into it.
    KeychainCase::SetUp();
    device = TestDevice::make();
    storeConnection(device.record);
    // The owner and device entries must match the stored record for any route to pass. The
    // catalogues, projectCatalogues and creation entries are the number 1; setting catalogues to
    // true refuses the listing, and setting creation to 2 makes standardCreationBody return
    // nothing.
    routes = boost::json::object{
        {"version", 1},
        {"owner", *device.record.accountID},
        {"device", device.record.device},
        {"contexts", {{c, "standard"}, {ce, "e2ee"}}},
        {"shared", {{s, "standard"}, {se, "e2ee"}}},
        {"projects", {{p, "standard"}, {pe, "e2ee"}, {pChild, "standard"}, {native, "standard"}}},
        {"projectParents", {{pChild, se}}},
        {"catalogues", 1},
        {"projectCatalogues", 1},
        {"creation", 1},
    };
  }

  // Copies both the table and the credentials, so one case's edit never reaches the next case in
  // the list. It asks once with the plain object, then twice through a RouteTableView, and expects
  // all three answers to agree.
  bool allows(const Case& k) {
    boost::json::object table = routes;
    EncryptedCredentials keys = device.record;
    if (k.edit) k.edit(table, keys);
    const bool allowed = DirectWorkspaceTransport::allowsStandardRoute(k.route, k.method,
                                                                       bytesOf(k.body), keys, table);
    // A view of the table answers the same, the first time and again once its maps are checked.
    RouteTableView view(table);
    for (int time = 0; time < 2; ++time)
      EXPECT_EQ(DirectWorkspaceTransport::allowsStandardRoute(k.route, k.method, bytesOf(k.body),
                                                              keys, view),
                allowed);
    // The answer from the plain object is the one that expectAll compares with the expected
    // decision.
    return allowed;
  }

  // Runs the cases in order, each against fresh copies, and labels any mismatch with the printed
  // request.
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      std::ostringstream name;
      print(name, k);
      EXPECT_EQ(allows(k), k.allowed) << name.str();
    }
  }

  // Made anew in each SetUp. Its record gives both the owner and device written into routes, and
  // the credentials that each case copies.
  TestDevice device;
  // The base table that allows() copies for every case, so it is never changed by a case.
  boost::json::object routes;
};

// Covers both who the table belongs to and which routes its entries allow.
TEST_F(StandardRouteRulesTest, OwnerDeviceAndTheAllowedRouteTable) {
  expectAll({
      // The table must belong to this account and device.
      {"widgets", "GET", "", false, [](auto& r, auto&) { r = {}; }},
      {"session", "GET", "", false, [](auto& r, auto&) { r = {}; }},
      {"widgets", "GET", "", true,
       [](auto& r, auto& k) {
         // With both the owner key and the accountID gone, the table is accepted. Yet either one
         // missing alone refuses, as does an owner of "acct-2" or a device of all zeros.
         r.erase("owner");
         k.accountID.reset();
       }},
      {"widgets", "GET", "", false, [](auto&, auto& k) { k.accountID.reset(); }},
      {"widgets", "GET", "", false, without("owner")},
      {"widgets", "GET", "", false, [](auto& r, auto&) { r["owner"] = "acct-2"; }},
      {"widgets", "GET", "", false, [](auto& r, auto&) { r["device"] = std::string(32, '0'); }},
      {"widgets", "GET", "", false, without("device")},
      // Entries: methods, whole-path patterns, listed query names.
      {"widgets", "GET", "", true},
      {"widgets/complete", "POST", "", true},
      {"widgets", "POST", "", false},
      {"widgets/", "GET", "", false},
      {"xwidgets", "GET", "", false},
      {"desktop/devices", "GET", "", true},
      {"phone", "GET", "", true},
      {"notes/" + std::string(36, 'A'), "DELETE", "", true},
      {"routines/" + std::string(80, 'r'), "POST", "", true},
      {"routines/" + std::string(81, 'r'), "POST", "", false},
      {"friend-messages/12/files/" + std::string(32, 'a'), "GET", "", true},
      {"storage/server?folder=a&limit=5", "GET", "", true},
      {"skills?id=a", "GET", "", true},
      {"skills", "POST", "", true},
      {"skills?id=a", "POST", "", false},
      {"skills?id=a&id=b", "GET", "", false},
      {"skills?x=1", "GET", "", false},
      {"skills?id=" + std::string(500, 'v'), "GET", "", true},
      {"skills?id=" + std::string(501, 'v'), "GET", "", false},
      {"skills?id=" + repeated("%C3%BC", 500), "GET", "", true},
      {"widgets?x=1", "GET", "", false},
      // "%" only after the "?"; no fragment; no ".." in the decoded path; a route must parse.
      {"schedule?query=a%20b", "GET", "", true},
      {"sche%64ule", "GET", "", false},
      {"widgets#top", "GET", "", false},
      {"notes/../widgets", "GET", "", false},
      {"wid gets", "GET", "", false},
  });
}

// Covers account routes, listings that need their catalogue flags, shared-project action bodies,
// and the creation of conversations and shared projects.
TEST_F(StandardRouteRulesTest, AccountRoutesListingsSharedProjectActionsAndCreations) {
  // The conversation code derived from the account and uuid. Marking this code e2ee in "contexts"
  // refuses a creation that is otherwise allowed. Removing "contexts" entirely still allows that
  // creation, while removing "creation" refuses it.
  std::string code = conversationCode(*device.record.accountID, uuid);
  // The first 32 hex characters of SHA-256 over "account:uuid", computed from the lower-case uuid.
  // The shared-project create case marks this id e2ee and expects a refusal.
  std::string shared = sha256Hex(*device.record.accountID + ":" + uuid).substr(0, 32);
  // The same uuid in capitals. It is accepted as a requestId alongside mode, origin, title and
  // standalone.
  std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The designTitle cases show that length counts characters after trimming. One hundred "é" plus
  // a space and 101 "é" are both 202 bytes, yet only the second is refused. A title that is only
  // whitespace is refused too.
  expectAll({
      {"session", "GET", "", true},
      {"session", "POST", "", false},
      {"models/preferences", "POST", "", true},
      {"models/catalog", "POST", "", false},
      {"contexts?scope=standard", "GET", "", true},
      {"contexts?scope=standard", "GET", "", false, without("catalogues")},
      {"contexts?scope=standard", "GET", "", false, [](auto& r, auto&) { r["catalogues"] = true; }},
      {"contexts?scope=standard", "POST", "", false},
      {"projects?scope=standard", "GET", "", true},
      {"shared-projects?scope=standard", "GET", "", false, without("projectCatalogues")},
      // Shared-project actions with exactly their keys and well-formed values.
      {"shared-projects", "POST", R"({"action":"friend","code":"A1b2C3d4E5f6"})", true},
      {"shared-projects", "POST", R"({"action":"friend","code":"A1b2C3d4E5f"})", false},
      {"shared-projects", "POST", R"({"action":"respond","id":")" + hex64 + R"(","accept":true})",
       true},
      {"shared-projects", "POST", R"({"action":"respond","id":")" + hex64 + R"(","accept":1})",
       false},
      {"shared-projects", "POST", R"({"action":"cancel-invite","id":")" + hex64 + R"(","x":1})",
       false},
      {"shared-projects", "POST", R"({"action":"disconnect","person":"123456789012345678901234"})",
       true},
      {"shared-projects", "POST", R"({"action":"disconnect","person":"1234567890123456789012345"})",
       false},
      {"shared-projects", "POST", R"({"action":"availability-activity","idleSeconds":86400})",
       true},
      {"shared-projects", "POST", R"({"action":"availability-activity","idleSeconds":86401})",
       false},
      {"shared-projects", "POST", R"({"action":"availability-activity","idleSeconds":1.5})", false},
      {"shared-projects", "POST", R"({"action":"availability-activity","idleSeconds":true})",
       false},
      {"shared-projects", "POST", R"({"action":"leave"})", false},
      // Creations under a predicted id that is not already end-to-end encrypted.
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})", true},
      {"contexts", "POST",
       R"({"requestId":")" + upper +
           R"(","encryptionMode":"standard","mode":"work","origin":"user","title":"t","standalone":true})",
       true},
      {"contexts", "POST", R"({"requestId":"not-a-uuid","encryptionMode":"standard"})", false},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})", true,
       without("contexts")},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})", false,
       withEntry("contexts", code, "e2ee")},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})", false,
       without("creation")},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})", false,
       [](auto&, auto& k) { k.accountID.reset(); }},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"("})", false},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","encryptionMode":"e2ee"})", false},
      {"contexts", "POST", R"({"requestId":")" + uuid + R"(","project":")" + s + R"("})", true},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","project":")" + se + R"(","encryptionMode":"standard"})",
       false},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","mode":5})", false},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","origin":"agent"})", false},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","color":"red"})", false},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","designTitle":" Logo\n"})",
       true},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","designTitle":" \n\u3000"})",
       false},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","designTitle":")" +
           repeated("é", 100) + R"( "})",
       true},
      {"contexts", "POST",
       R"({"requestId":")" + uuid + R"(","encryptionMode":"standard","designTitle":")" +
           repeated("é", 101) + R"("})",
       false},
      {"contexts", "POST",
       R"({"requestId":")" + uuid +
           R"(","encryptionMode":"standard","designTitle":"Logo","project":null})",
       false},
      {"shared-projects", "POST",
       R"({"action":"create","requestId":")" + uuid + R"(","title":"t"})", true},
      {"shared-projects", "POST", R"({"action":"create","requestId":")" + upper + R"("})", false,
       withEntry("shared", shared, "e2ee")},
      {"shared-projects", "POST",
       R"({"action":"create","requestId":")" + uuid + R"(","encryptionMode":"e2ee"})", false},
      {"shared-projects", "POST",
       R"({"action":"create","requestId":")" + uuid + R"(","owner":"x"})", false},
  });
}

// Covers routes that name a conversation, project or shared project. Each is allowed only when its
// id maps to "standard" and the method and sub-path are listed.
TEST_F(StandardRouteRulesTest, ConversationProjectAndSharedProjectPaths) {
  // pChild is standard itself but is refused, because its parent se is e2ee. It becomes readable
  // once se is set to standard, or once projectParents is made unreadable.
  expectAll({
      {"tool-settings/" + c, "GET", "", true},
      {"tool-settings/" + c, "PUT", "", false},
      {"tool-settings/" + ce, "GET", "", false},
      {"tool-settings/" + c, "POST", "", false, without("contexts")},
      {"projects/" + p, "GET", "", true},
      {"projects/" + p, "POST", "", false},
      {"projects/" + pe, "GET", "", false},
      {"projects/" + pChild, "GET", "", false},
      {"projects/" + pChild, "GET", "", true, withEntry("shared", se, "standard")},
      {"projects/" + p, "GET", "", false, withNumberIn("projects")},
      {"projects/" + pChild, "GET", "", true, withNumberIn("projectParents")},
      {"contexts/" + c + "/projects/" + p, "GET", "", false, withNumberIn("contexts")},
      {"contexts/" + c + "/projects/" + p, "GET", "", true},
      {"contexts/" + c + "/projects/" + p + "/export", "GET", "", true},
      {"contexts/" + c + "/projects/" + p + "/design", "PUT", "", true},
      {"contexts/" + c + "/projects/" + p + "/design", "GET", "", false},
      {"contexts/" + c + "/projects/" + native, "GET", "", true},
      {"contexts/" + c + "/projects/" + native + "/export", "GET", "", false},
      {"contexts/" + ce + "/projects/" + p, "GET", "", false},
      {"contexts/" + c, "GET", "", true},
      {"contexts/" + c, "PATCH", "", true},
      {"contexts/" + c, "POST", "", false},
      {"contexts/" + c + "/privacy", "GET", "", true},
      {"contexts/" + c + "/privacy?x=1", "GET", "", false},
      {"contexts/" + c + "/privacy", "PATCH", "", false},
      {"contexts/" + c + "/fork", "POST", "", true},
      {"contexts/" + c + "/reset-context", "GET", "", false},
      {"contexts/" + c + "/codex", "POST", "", true},
      {"contexts/" + c + "/codex?x=1", "GET", "", false},
      {"contexts/" + c + "/live-activities", "DELETE", "", true},
      {"contexts/" + c + "/live-activities", "POST", "", false},
      {"contexts/" + c + "/files", "GET", "", false},
      {"contexts/" + c + "/files/f1", "GET", "", true},
      {"contexts/" + c + "/files/f1", "DELETE", "", false},
      {"contexts/" + c + "/media", "GET", "", true},
      {"contexts/" + c + "/media?scope=project", "GET", "", false},
      // The service resolves escapes before it reads the scope.
      {"contexts/" + c + "/media?scope=pr%6Fject", "GET", "", false},
      {"contexts/" + c + "/media?%73cope%3Dproject", "GET", "", false},
      {"contexts/" + c + "/media?scope=projec%74s&x=%zz", "GET", "", false},
      {"contexts/" + c + "/media?scope=%70ublic", "GET", "", true},
      {"contexts/" + c + "/messages?before=5", "POST", "", true},
      {"contexts/" + c + "/messages/m1", "GET", "", true},
      {"contexts/" + c + "/messages", "DELETE", "", false},
      {"contexts/" + c + "/reviews", "PUT", "", true},
      {"contexts/" + c + "/settings", "GET", "", false},
      {"contexts/" + ce + "/messages", "GET", "", false},
      {"contexts/unknown/messages", "GET", "", false},
      {"shared-projects/" + s, "GET", "", true},
      {"shared-projects/" + s, "GET", "", false, withNumberIn("shared")},
      {"shared-projects/" + s, "PATCH", "", false},
      {"shared-projects/" + se, "GET", "", false},
      {"shared-projects/" + s + "/members", "GET", "", true},
      {"shared-projects/" + s + "/members", "DELETE", "", false},
      {"shared-projects/" + s + "/bogus", "GET", "", false},
      {"shared-projects/" + s + "/file/x", "GET", "", false},
      {"shared-projects/" + s + "/settings", "POST", "not json", true},
      {"shared-projects/" + s + "/settings", "POST", R"({"title":"t"})", true},
      {"shared-projects/" + s + "/settings", "POST", R"({"encryptionMode":"standard"})", true},
      {"shared-projects/" + s + "/settings", "POST", R"({"encryptionMode":"e2ee"})", false},
      {"shared-projects/" + s + "/settings", "PUT", R"({"encryptionMode":"e2ee"})", true},
  });
}

// Covers routes whose whole path is fixed and whose body is checked key by key and value by value.
TEST_F(StandardRouteRulesTest, WholeRouteRulesCheckTheirBodies) {
  // Four thousand and ninety-six "é" is accepted as a pendingId, while the same text plus one "x"
  // is refused. The revision must be a whole number that is not negative: 3.0 passes, but -1, 1.5
  // and true do not.
  std::string pending4096 = repeated("é", 4'096);
  expectAll({
      {"connections/discord", "GET", "", true},
      {"connections/discord", "POST", R"({"action":"begin","revision":0})", true},
      {"connections/discord", "POST", R"({"action":"unlink","revision":3.0})", true},
      {"connections/discord", "POST", R"({"action":"begin","revision":-1})", false},
      {"connections/discord", "POST", R"({"action":"begin","revision":1.5})", false},
      {"connections/discord", "POST", R"({"action":"begin","revision":true})", false},
      {"connections/discord", "POST", R"({"action":"begin"})", false},
      {"connections/discord", "POST", R"({"action":"begin","revision":1,"pendingId":"x"})", false},
      {"connections/discord", "POST",
       R"({"action":"confirm","pendingId":")" + pending4096 + R"(","revision":1})", true},
      {"connections/discord", "POST",
       R"({"action":"cancel","pendingId":")" + pending4096 + R"(x","revision":1})", false},
      {"connections/discord", "POST", R"({"action":"confirm","revision":1})", false},
      {"connections/discord", "POST", R"({"action":"relink","revision":1})", false},
      {"connections/discord", "DELETE", "", false},
      {"delivery/preferences", "GET", "", true},
      {"delivery/preferences", "PUT", R"({"revision":2,"discordEnabled":false})", true},
      {"delivery/preferences", "PUT", R"({"revision":2,"discordEnabled":1})", false},
      {"delivery/preferences", "PUT", R"({"revision":2,"discordEnabled":true,"x":1})", false},
      {"delivery/preferences", "POST", R"({"revision":2,"discordEnabled":true})", false},
      {"improvement/preferences", "PUT", "", true},
      {"improvement/preferences", "POST", "", false},
      {"connections/email/account", "GET", "", true},
      {"connections/valorant/account", "POST", R"({"action":"cancel","body":{}})", true},
      {"connections/github/account", "POST", R"({"action":"cancel","body":{"x":1}})", false},
      {"connections/email/account", "DELETE", "", false},
      {"connections/slack/account", "GET", "", false},
      {"connections/email/account?x=1", "GET", "", false},
      {"anything/else", "GET", "", false},
  });
}

// The routing state stored in the keychain can refuse shared-project actions whose id matches an
// invitation marked e2ee, even when the route table alone allows them.
TEST_F(StandardRouteRulesTest, SharedProjectActionsOnAnEncryptedInvitationStayPrivate) {
  std::string respond = R"({"action":"respond","id":")" + hex64 + R"(","accept":true})";
  std::string cancel = R"({"action":"cancel-invite","id":")" + std::string(64, '9') + R"("})";
  // No routing state has been saved yet, so respond is allowed.
  EXPECT_TRUE(allows({"shared-projects", "POST", respond, true}));

  // The incoming e2ee invitation with the hex64 id refuses respond. The outgoing standard
  // invitation, under a different id, leaves cancel-invite allowed.
  RoutingState state;
  state["privateInvitations"] = {
      {"incoming", boost::json::array{{{"id", hex64}, {"privacyMode", "e2ee"}}}},
      {"outgoing",
       boost::json::array{{{"id", std::string(64, '9')}, {"privacyMode", "standard"}}}}};
  // Saved under the device record, so later allows() calls read it without any edit to the table.
  saveRoutingState(state, device.record);
  EXPECT_FALSE(allows({"shared-projects", "POST", respond, false}));
  EXPECT_TRUE(allows({"shared-projects", "POST", cancel, true}));
  // A friend request carries no id, and matches no invitation that has one.
  EXPECT_TRUE(
      allows({"shared-projects", "POST", R"({"action":"friend","code":"A1b2C3d4E5f6"})", true}));

  // Invitations of another shape count as none.
  state["privateInvitations"] = {
      {"incoming", boost::json::array{{{"id", hex64}, {"privacyMode", "e2ee"}}, 5}}};
  // The incoming array now also holds the number 5. The whole list is then ignored, so respond is
  // allowed again.
  saveRoutingState(state, device.record);
  EXPECT_TRUE(allows({"shared-projects", "POST", respond, true}));

  // An unreadable routing state counts as empty.
  EncryptedKeychain::save(bytesOf("not json"), routingStateKey(device.record));
  EXPECT_TRUE(allows({"shared-projects", "POST", respond, true}));
}

// Pins derived values against fixed outputs. The conversation code for ("ab","c") equals the one
// for ("a","bc"), so moving the split between the arguments does not change the result.
TEST(StandardRouteHelpers, DerivedIdentifiersAndEncodings) {
  EXPECT_EQ(conversationCode("ab", "c"), "42Y9RB");
  EXPECT_EQ(conversationCode("a", "bc"), "42Y9RB");
  EXPECT_EQ(conversationCode("", ""), "DSEC26");
  EXPECT_EQ(designIdentity("a", "b"), "93abf9dc53ba2d581fa45b2538590288");
  // A space becomes "+", "/" and "ü" are percent-encoded, and "~" is kept. Letters, digits, "-",
  // "." and "_" are kept, while "+" and "%" themselves are encoded.
  EXPECT_EQ(percentEncoded("a b/ü~"), "a+b%2F%C3%BC~");
  EXPECT_EQ(percentEncoded("AZaz09-._"), "AZaz09-._");
  EXPECT_EQ(percentEncoded("+%"), "%2B%25");

  // Only a string "id" matches. The numeric 7 does not match "7", the element without an id is
  // skipped, and an empty array matches nothing.
  boost::json::array listing{{{"id", 7}}, {{"name", "x"}}, {{"id", "c2"}}};
  EXPECT_TRUE(containsID("c2", listing));
  EXPECT_FALSE(containsID("7", listing));
  EXPECT_FALSE(containsID("c2", boost::json::array{}));
}

// standardCreationBody keeps only the keys the service checks, and adds or normalizes some of
// them.
TEST(StandardRouteHelpers, CreationBodiesAreFilteredToWhatTheServiceChecks) {
  boost::json::object routes{{"creation", 1}, {"shared", {{s, "standard"}}}};
  // The result is written with sorted keys, so comparisons do not depend on key order.
  auto filtered = [&](std::string_view route, std::string_view body) {
    auto result = standardCreationBody(route, bytesOf(body), routes);
    // An empty result is shown as "nothing", so a refusal can be compared as a string.
    return result ? json::write(*result, {.sortedKeys = true}) : std::string("nothing");
  };
  // mode, title and standalone are dropped, while origin, project and requestId stay. No
  // encryptionMode is added when a project is given.
  EXPECT_EQ(filtered("contexts",
                     R"({"requestId":")" + uuid + R"(","project":")" + s +
                         R"(","mode":"chat","origin":"user","title":"T","standalone":false})"),
            R"({"origin":"user","project":")" + s + R"(","requestId":")" + uuid + R"("})");
  // designTitle is replaced by "design": true.
  EXPECT_EQ(filtered("contexts", R"({"requestId":")" + uuid +
                                     R"(","encryptionMode":"standard","designTitle":"D"})"),
            R"({"design":true,"encryptionMode":"standard","requestId":")" + uuid + R"("})");
  // For a shared project, the upper-case requestId comes back in lower case, description is
  // dropped, and encryptionMode "standard" is added.
  EXPECT_EQ(
      filtered(
          "shared-projects",
          R"({"action":"create","requestId":"0F8FAD5B-D9CB-469F-A165-70867728950E","description":"d"})"),
      R"({"action":"create","encryptionMode":"standard","requestId":")" + uuid + R"("})");
  // "projects" is not a creation route here, so nothing is returned.
  EXPECT_EQ(filtered("projects", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})"),
            "nothing");
  // With creation set to 2, even a valid conversation creation yields nothing.
  routes["creation"] = 2;
  EXPECT_EQ(filtered("contexts", R"({"requestId":")" + uuid + R"(","encryptionMode":"standard"})"),
            "nothing");
}

// Decisions of the built-in table are kept per route and method: asking again, after other
// pairs that share their text, and after more distinct routes than are kept, answers the same.
TEST(StandardRouteHelpers, TheTableDecidesTheSameWhenAskedAgain) {
  struct Ask {
    std::string route;
    std::string method;
    bool allowed;
  };
  // "Twidgets"+"GE" and "phone"+"GET" have the same characters in a row as allowed pairs once
  // route and method are joined. They must still be refused, so the kept decisions tell route and
  // method apart. A 600-character route is refused.
  const std::vector<Ask> asks = {
      {"widgets", "GET", true},         {"widgets", "POST", false},
      {"Twidgets", "GE", false},        {"widgets/complete", "POST", true},
      {"widgets/complete", "GET", false}, {"skills?id=a", "GET", true},
      {"skills?id=a", "POST", false},   {"phone", "GET", true},
      {"phoneGET", "", false},          {std::string(600, 'w'), "GET", false},
  };
  // The second and third rounds repeat the same asks after the 300 filler routes have passed
  // through.
  for (int round = 0; round < 3; ++round) {
    for (const Ask& ask : asks)
      EXPECT_EQ(allowedRouteTableAllows(ask.route, ask.method), ask.allowed)
          << "round " << round << ": " << ask.method << " " << ask.route.substr(0, 40);
    // Many other routes in between, more than are kept at once.
    for (int i = 0; i < 300; ++i)
      EXPECT_FALSE(allowedRouteTableAllows("widgets/" + std::to_string(i), "GET"));
  }
}

// The built-in table is a 3074-character JSON text that parses to an array of 36 entries. It has
// no escaped slash "\/", so its slashes are written plainly.
TEST(StandardRouteHelpers, TheBuiltInTableIsOneCompactJSONArray) {
  EXPECT_EQ(allowedRouteTable.size(), 3'074u);
  boost::json::value table = json::parse(allowedRouteTable);
  ASSERT_TRUE(table.is_array());
  EXPECT_EQ(table.as_array().size(), 36u);
  EXPECT_EQ(allowedRouteTable.find("\\/"), std::string_view::npos);
}

}  // namespace
}  // namespace tamrel::testing
