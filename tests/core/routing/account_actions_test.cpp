// Account-provider actions: the rewrite to the service's form and the field checks.

#include "core/routing/account_actions.hpp"

#include <gtest/gtest.h>

#include "core/client/direct_workspace_transport.hpp"
#include "platform/json/json.hpp"

namespace tamrel {
namespace {

// The transport takes bytes, so the text is copied into a byte vector.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

// The rewrite as "route body" (body with sorted keys), or "nothing".
std::string rewrite(std::string_view route, std::string_view method, std::string_view body) {
  // Gives the new route and body, or nothing when the request is not rewritten; the body is parsed
  // and written with sorted keys so the comparison does not depend on field order.
  auto result = DirectWorkspaceTransport::connectionAccountRequest(route, method, bytesOf(body));
  if (!result) return "nothing";
  std::string text(result->second.begin(), result->second.end());
  return result->first + " " + json::write(json::parse(text), {.sortedKeys = true});
}

// The route gains "/account" and the app's action becomes a service verb, chosen per provider
// ("connect" is connect-imap for email but connect-token for figma and roblox), with the other
// fields moved under "body".
TEST(AccountActions, AppActionsBecomeServiceVerbs) {
  struct Case {
    std::string route, method, body, expected;
  };
  const std::vector<Case> cases = {
      {"connections/email", "POST",
       R"({"action":"connect","host":"h","username":"u","password":"p"})",
       R"(connections/email/account {"action":"connect-imap","body":{"host":"h","password":"p","username":"u"}})"},
      {"connections/email", "POST", R"({"action":"gmail-start","read":true,"send":false})",
       R"(connections/email/account {"action":"start","body":{"read":true,"send":false}})"},
      {"connections/email", "POST", R"({"action":"connect_sending","from":"f","port":587})",
       R"(connections/email/account {"action":"connect-sending","body":{"from":"f","port":587}})"},
      {"connections/email", "POST", R"({"action":"icloud-sending"})",
       R"(connections/email/account {"action":"icloud-sending","body":{}})"},
      {"connections/figma", "POST", R"({"action":"connect","token":"t"})",
       R"(connections/figma/account {"action":"connect-token","body":{"token":"t"}})"},
      {"connections/roblox", "POST", R"({"action":"connect","creator":"c","creatorType":"user"})",
       R"(connections/roblox/account {"action":"connect-token","body":{"creator":"c","creatorType":"user"}})"},
      {"connections/twitch", "POST", R"({"action":"oauth-complete","state":"s","code":"c"})",
       R"(connections/twitch/account {"action":"complete","body":{"code":"c","state":"s"}})"},
      // Token connections are only for two providers.
      {"connections/youtube", "POST", R"({"action":"connect","token":"t"})", "nothing"},
      // E-mail actions are not OAuth actions and the other way round.
      {"connections/email", "POST", R"({"action":"oauth-start"})", "nothing"},
      {"connections/figma", "POST", R"({"action":"gmail-start"})", "nothing"},
      // A field the verb does not list, an unknown action, another method, a query, another
      // provider, a body that is not an object with a string action.
      {"connections/email", "POST", R"({"action":"connect","host":"h","port":587})", "nothing"},
      {"connections/email", "POST", R"({"action":"reconnect"})", "nothing"},
      {"connections/email", "GET", R"({"action":"disconnect"})", "nothing"},
      {"connections/email?x=1", "POST", R"({"action":"disconnect"})", "nothing"},
      {"connections/github", "POST", R"({"action":"disconnect"})", "nothing"},
      {"connections/email/account", "POST", R"({"action":"disconnect"})", "nothing"},
      {"connections/email", "POST", R"({"action":7})", "nothing"},
      {"connections/email", "POST", "not json", "nothing"},
      // The rewritten body must pass the field checks too.
      {"connections/email", "POST", R"({"action":"connect_sending","port":"587"})", "nothing"},
      {"connections/email", "POST", R"({"action":"disconnect","confirmGoogleRevocation":"yes"})",
       "nothing"},
  };
  // The method, route and body are printed for a failing row.
  for (const Case& k : cases)
    EXPECT_EQ(rewrite(k.route, k.method, k.body), k.expected)
        << k.method << " " << k.route << " " << k.body;
}

// Port must be the number 587 or 465 (465.0 counts), host a string of at most 4,096 characters,
// and read a boolean; a field not listed for the verb is invalid.
TEST(AccountActions, FieldValuesAndTheServiceForm) {
  const std::vector<std::string>& sending =
      DirectWorkspaceTransport::accountFields().at("connect-sending");
  const std::vector<std::string>& start = DirectWorkspaceTransport::accountFields().at("start");
  // 4,096 "ü": 4,096 characters but 8,192 bytes, so the host limit counts characters.
  std::string longest;
  for (int i = 0; i < 4'096; ++i) longest += "ü";
  struct Case {
    std::string name, value;
    const std::vector<std::string>* fields;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"port", "587", &sending, true},
      {"port", "465", &sending, true},
      {"port", "465.0", &sending, true},
      {"port", R"("587")", &sending, false},
      {"port", "25", &sending, false},
      {"port", "true", &sending, false},
      {"host", "\"" + longest + "\"", &sending, true},
      {"host", "\"" + longest + "x\"", &sending, false},
      {"host", "5", &sending, false},
      {"read", "true", &start, true},
      {"read", "1", &start, false},
      {"read", "true", &sending, false},  // not a field of this verb
  };
  for (const Case& k : cases)
    EXPECT_EQ(isValidAccountField(k.name, json::parse(k.value), *k.fields), k.valid)
        << k.name << "=" << k.value;

  // The service form must have only "action" and "body", body an object holding fields of that
  // verb, and action a service verb, so the app name gmail-start fails.
  auto valid = [](std::string_view body) {
    return DirectWorkspaceTransport::validateAccountAction(bytesOf(body));
  };
  EXPECT_TRUE(valid(R"({"action":"cancel","body":{}})"));
  EXPECT_TRUE(valid(R"({"action":"connect-icloud","body":{"username":"u","send":true}})"));
  EXPECT_FALSE(valid(R"({"action":"cancel","body":{},"extra":1})"));
  EXPECT_FALSE(valid(R"({"action":"cancel"})"));
  EXPECT_FALSE(valid(R"({"action":"cancel","body":[]})"));
  EXPECT_FALSE(valid(R"({"action":"gmail-start","body":{}})"));
  EXPECT_FALSE(valid(R"({"action":"cancel","body":{"read":true}})"));
  EXPECT_FALSE(valid("[]"));
}

}  // namespace
}  // namespace tamrel
