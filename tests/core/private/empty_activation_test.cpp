// Encrypting an empty conversation: the service's confirmation and what is recorded from it, the
// one completion task per conversation, and a completion that is refused or overtaken.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/sleep.hpp"
#include "tests/core/private/private_fixture.hpp"
#include "tests/core/routing/routing_fixture.hpp"
#include "tests/core/routing/transport_probe.hpp"

namespace tamrel::testing {
namespace {

using Probe = DirectWorkspaceTransportProbe;
namespace bj = boost::json;

// The conversation code used throughout. It is upper case because a lower-case code is refused as
// badURL before any request is sent.
const std::string code = "ABC123";

// Judges a service answer against current revision 2. The rows show it is true only when mode is
// exactly "e2ee" and revision is numerically 3, a whole-valued double included. activationPending
// must also be a boolean, and either value counts. A revision of 2 or 4, text in place of a number
// or bool, or a missing flag gives false.
TEST(ActivationPending, Table) {
  struct Case {
    const char* name;
    bj::object answer;
    bool expected;
  };
  std::vector<Case> cases = {
      {"pending", {{"mode", "e2ee"}, {"revision", 3}, {"activationPending", true}}, true},
      {"no longer pending",
       {{"mode", "e2ee"}, {"revision", 3}, {"activationPending", false}},
       true},
      {"whole-valued double",
       {{"mode", "e2ee"}, {"revision", 3.0}, {"activationPending", true}},
       true},
      {"without the flag", {{"mode", "e2ee"}, {"revision", 3}}, false},
      {"flag as text", {{"mode", "e2ee"}, {"revision", 3}, {"activationPending", "true"}}, false},
      {"same revision", {{"mode", "e2ee"}, {"revision", 2}, {"activationPending", true}}, false},
      {"two ahead", {{"mode", "e2ee"}, {"revision", 4}, {"activationPending", true}}, false},
      {"revision as text",
       {{"mode", "e2ee"}, {"revision", "3"}, {"activationPending", true}},
       false},
      {"standard", {{"mode", "standard"}, {"revision", 3}, {"activationPending", true}}, false},
      {"mode in capitals", {{"mode", "E2EE"}, {"revision", 3}, {"activationPending", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DirectWorkspaceTransport::activationPending(c.answer, 2), c.expected);
  }
}

// Each test starts with the conversation recorded as "standard" in the saved routes. The privacy
// double holds it at revision 2, so activating from revision 2 expects a confirmation at revision
// 3.
class ActivationCase : public PrivateCase {
 protected:
  void SetUp() override {
    PrivateCase::SetUp();
    // key names the device's routing state. conversationKey appends the code and names the
    // per-conversation completion task.
    key = routingStateKey(device.record);
    conversationKey = key + ":" + code;
    RoutingState routing = state();
    routing["routes"] = bj::object{{"version", 1},
                                   {"owner", *device.record.accountID},
                                   {"device", device.record.device},
                                   {"contexts", bj::object{{code, "standard"}}}};
    saveRoutingState(routing, device.record);
    privacy().add(code, ServicePrivacy{"standard", 2});
  }
  // Settling first ensures that no completion task or catalogue refresh outlives the fixture being
  // torn down.
  void TearDown() override {
    settle();
    PrivateCase::TearDown();
  }

  ConversationPrivacyDouble& privacy() { return service->conversationPrivacy(); }

  // Runs the loop until no completion task and no catalogue refresh is left.
  void settle() {
    // The loop gives up after 30 seconds rather than hanging on a task that never ends.
    runLoopUntil(
        [&] {
          return Probe::activationTasks(*transport) == 0 &&
                 !Probe::catalogueRunning(*transport, key + ":contexts");
        },
        std::chrono::seconds(30));
  }

  // "declined", "recorded", or what the activation failed with.
  std::string activate(std::int64_t revision = 2) {
    // It stays "declined" when the activation finishes without error but returns an empty reply.
    std::string outcome = "declined";
    std::string failure = failureOf([&]() -> boost::asio::awaitable<void> {
      auto activation = transport->activateEmptyEncryption(code, revision, device.record);
      auto reply = co_await std::move(activation);
      if (reply) outcome = "recorded";
    }());
    // The comparison treats "no error" as the text failureOf gives for a coroutine that completed.
    return failure == "no error" ? outcome : failure;
  }

  // What the running completion task ends with ("no task" when none runs).
  std::string completion() {
    // The task is looked up by conversationKey; tests expect "no error", "cancelled" or the
    // failure's text.
    std::optional<Task<void>> task = Probe::activationTask(*transport, conversationKey);
    if (!task) return "no task";
    return failureOf(task->value());
  }

  // A null result means the code has no row in the emptyActivations table.
  bj::value entry() {
    bj::object table = transport->emptyActivations(device.record);
    auto found = table.find(code);
    return found == table.end() ? bj::value() : found->value();
  }

  // Tests expect this epoch to rise once when an activation is recorded and once more when it
  // completes.
  std::int64_t epoch() { return Probe::privacyEpoch(*transport, key); }

  std::string key, conversationKey;
};

ServerResponse reply(unsigned status, std::string body) {
  ServerResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

// Returns the same domain:code:message text that a failed parse yields, so it can be compared with
// the transport's failure text, or "parsed" if the text parses.
std::string parseFailure(std::string_view text) {
  try {
    json::parse(text);
  } catch (const Error& e) {
    return e.domain() + ":" + std::to_string(e.code()) + ":" + e.message();
  }
  return "parsed";
}

TEST_F(ActivationCase, TheServiceReplyDecidesWhatIsRecorded) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string expected;
  };
  // A valid confirmation for an activation from revision 2.
  const std::string confirmation = R"("mode":"e2ee","revision":3,"activationPending":true)";
  std::vector<Case> cases = {
      {"not offered", 404, R"({"error":"Not found"})", "declined"},
      {"needs a transfer", 200, "{\"requiresTransfer\":true," + confirmation + "}", "declined"},
      {"transfer flag as text", 200, "{\"requiresTransfer\":\"true\"," + confirmation + "}",
       "recorded"},
      {"pending", 200, "{" + confirmation + "}", "recorded"},
      {"no longer pending", 200, R"({"mode":"e2ee","revision":3,"activationPending":false})",
       "recorded"},
      {"wrong mode", 200, R"({"mode":"standard","revision":3,"activationPending":true})",
       encryption("Invalid encryption confirmation.")},
      {"wrong revision", 200, R"({"mode":"e2ee","revision":2,"activationPending":true})",
       encryption("Invalid encryption confirmation.")},
      {"no activationPending", 200, R"({"mode":"e2ee","revision":3})",
       encryption("Invalid encryption confirmation.")},
      {"not an object", 200, "[]", encryption("Invalid workspace response.")},
      {"not JSON", 200, "{mode", parseFailure("{mode")},
      {"unavailable", 503, "{}",
       encryption("The service is temporarily unavailable. Please try again shortly.")},
      {"conflict", 409, "{}", encryption("The workspace request could not complete (409).")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first removes any earlier table, so a declined case really finds no entry.
    RoutingState routing = state();
    routing.erase("emptyActivations");
    saveRoutingState(routing, device.record);
    // Every activation request gets this case's status and body.
    privacy().encryptEmptyReply = [&](const std::string&) { return reply(c.status, c.body); };
    std::size_t patches = privacy().privacyChanges.size();
    std::int64_t before = epoch();

    EXPECT_EQ(activate(), c.expected);
    // Any completion task must finish before the entry is checked.
    settle();
    if (c.expected == "recorded") {
      bj::object recorded = entry().as_object();
      // The revision stored is the one activated from (2), not the answer's 3, and the whole
      // answer is stored as policy.
      EXPECT_EQ(recorded.at("revision"), 2);
      EXPECT_EQ(recorded.at("policy"), json::parse(c.body));
      // The runtime refused the completion (it saw no pending activation): still incomplete.
      EXPECT_FALSE(recorded.contains("complete"));
      // Recording sends one privacy change and raises the epoch once; a declined or failed reply
      // does neither.
      EXPECT_EQ(privacy().privacyChanges.size(), patches + 1);
      EXPECT_EQ(epoch(), before + 1);
      // The saved route for the conversation switches to "e2ee".
      EXPECT_EQ(state().at("routes").at("contexts").at(code), "e2ee");
    } else {
      EXPECT_TRUE(entry().is_null());
      EXPECT_EQ(privacy().privacyChanges.size(), patches);
      EXPECT_EQ(epoch(), before);
    }
  }
  privacy().encryptEmptyReply = nullptr;
}

// Revision 0, a lower-case code and a missing token are all refused. The empty request list proves
// nothing reached the service.
TEST_F(ActivationCase, RefusedBeforeAnythingIsSent) {
  EXPECT_EQ(activate(0), encryption("Invalid privacy revision."));
  EXPECT_EQ(failureOf(transport->activateEmptyEncryption("abc123", 2, device.record)), badURL);
  RoutingState routing = state();
  routing.erase("token");
  saveRoutingState(routing, device.record);
  EXPECT_EQ(activate(2), encryption("Invalid privacy revision."));
  EXPECT_TRUE(privacy().encryptEmptyRequests.empty());
}

TEST_F(ActivationCase, ActivatesThenCompletesWithTheRuntime) {
  std::vector<std::string> runtimeSaw;
  // The fake runtime logs "METHOD path" for each request and answers an empty list.
  service->setRuntime([&](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    runtimeSaw.push_back(request.method + " " + request.path);
    co_return RuntimeResponse{200, {}, "[]"};
  });
  // A catalogue refresh of conversations started a moment ago would hold off the next one.
  Probe::catalogueAttempt(*transport)[key + ":contexts"] = clock::now();

  EXPECT_EQ(activate(2), "recorded");
  ASSERT_EQ(privacy().encryptEmptyRequests.size(), 1u);
  const ServerRequest& sent = privacy().encryptEmptyRequests[0];
  EXPECT_EQ(sent.headers.value("Content-Type"), "application/json");
  // The request body carries only the revision being activated from.
  EXPECT_EQ(json::parse(sent.body), (bj::object{{"revision", 2}}));
  bj::object recorded = entry().as_object();
  EXPECT_EQ(recorded.at("policy"),
            (bj::object{{"mode", "e2ee"}, {"revision", 3}, {"activationPending", true}}));
  // created is stored as a number within 60 of clock::now().
  EXPECT_NEAR(recorded.at("created").as_double(), clock::now(), 60);
  EXPECT_EQ(epoch(), 1);

  // Completion sends e2ee at revision 2 with confirmDowngrade false. It then marks the entry
  // complete, drops activationPending from the stored policy and raises the epoch to 2.
  EXPECT_EQ(completion(), "no error");
  EXPECT_EQ(json::parse(privacy().privacyChanges.at(0)),
            (bj::object{{"mode", "e2ee"}, {"revision", 2}, {"confirmDowngrade", false}}));
  recorded = entry().as_object();
  EXPECT_EQ(recorded.at("complete"), true);
  EXPECT_EQ(recorded.at("revision"), 2);
  EXPECT_EQ(recorded.at("policy"), (bj::object{{"mode", "e2ee"}, {"revision", 3}}));
  EXPECT_EQ(epoch(), 2);
  // After completion, live privacy and the conversation's live scope are registered and the task
  // is gone.
  EXPECT_TRUE(Probe::livePrivacy(*transport).contains(key));
  EXPECT_TRUE(Probe::liveScopes(*transport).contains(conversationKey));
  EXPECT_EQ(Probe::activationTasks(*transport), 0u);
  // The conversation list's private half is fetched again at once, live.
  settle();
  // Despite the fresh attempt stamp, exactly one conversation-list GET follows.
  EXPECT_EQ(runtimeSaw, (std::vector<std::string>{"GET /api/mobile/v1/contexts"}));
  EXPECT_TRUE(Probe::catalogueComplete(*transport).contains(key + ":contexts"));
}

// Calls made while the task runs join it, so one task and one privacy change serve all three
// requests.
TEST_F(ActivationCase, TwoCallsShareOneTask) {
  EXPECT_EQ(activate(2), "recorded");
  // activate already started the task; both further calls join it.
  transport->completeEmptyActivation(code, device.record);
  transport->completeEmptyActivation(code, device.record);
  EXPECT_EQ(Probe::activationTasks(*transport), 1u);
  EXPECT_EQ(completion(), "no error");
  EXPECT_EQ(privacy().privacyChanges.size(), 1u);

  // A complete entry needs nothing more: the next task ends quietly without a request.
  transport->completeEmptyActivation(code, device.record);
  EXPECT_EQ(completion(), "no error");
  EXPECT_EQ(privacy().privacyChanges.size(), 1u);
}

TEST_F(ActivationCase, ARefusedCompletionLeavesTheEntryIncompleteAndIsTriedAgain) {
  EXPECT_EQ(activate(2), "recorded");
  // The runtime answers the revision it was asked for instead of the next one.
  privacy().privacyReply = [](const std::string&) -> std::optional<RuntimeResponse> {
    return RuntimeResponse{200, {}, R"({"mode":"e2ee","revision":2})"};
  };
  // Refusal leaves the entry incomplete, the epoch at 1 and no live privacy, and it clears the
  // task so that a later call can retry.
  EXPECT_EQ(completion(), encryption("Invalid completed encryption policy."));
  EXPECT_FALSE(entry().as_object().contains("complete"));
  EXPECT_EQ(Probe::activationTasks(*transport), 0u);
  EXPECT_EQ(epoch(), 1);
  EXPECT_FALSE(Probe::livePrivacy(*transport).contains(key));

  // The next ask starts a new task, which now succeeds.
  privacy().privacyReply = nullptr;
  transport->completeEmptyActivation(code, device.record);
  EXPECT_EQ(completion(), "no error");
  EXPECT_EQ(entry().as_object().at("complete"), true);
  // Two changes in total, because the refused attempt had still sent its request.
  EXPECT_EQ(privacy().privacyChanges.size(), 2u);
}

TEST_F(ActivationCase, AnOvertakenCompletionEndsCancelledAndLeavesTheNewerEntry) {
  struct Case {
    const char* name;
    std::function<void(bj::object& table)> meanwhile;
  };
  std::vector<Case> cases = {
      {"a newer activation",
       [](bj::object& table) {
         table[code] = bj::object{
             {"revision", 5}, {"policy", bj::object{{"mode", "e2ee"}}}, {"created", 1.5}};
       }},
      {"a downgrade removed the entry", [](bj::object& table) { table.erase(code); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-adding standard privacy at revision 2 lets every case activate from the same starting
    // point.
    privacy().add(code, ServicePrivacy{"standard", 2});
    RoutingState routing = state();
    routing.erase("emptyActivations");
    saveRoutingState(routing, device.record);
    bj::object newer;
    // This hook runs while completion waits for the runtime's answer. It swaps in a changed table,
    // as a newer activation or a downgrade would.
    privacy().beforePrivacyAnswer = [&](const std::string&) -> boost::asio::awaitable<void> {
      RoutingState routing = state();
      bj::object table = transport->emptyActivations(device.record);
      c.meanwhile(table);
      newer = table;
      routing["emptyActivations"] = table;
      saveRoutingState(routing, device.record);
      co_return;
    };
    std::int64_t before = epoch();
    EXPECT_EQ(activate(2), "recorded");
    // Seeing its entry replaced or removed, the completion ends "cancelled" and writes nothing
    // over the newer table.
    EXPECT_EQ(completion(), "cancelled");
    EXPECT_EQ(transport->emptyActivations(device.record), newer);
    EXPECT_EQ(epoch(), before + 1);  // raised when recorded, not again
    EXPECT_FALSE(Probe::livePrivacy(*transport).contains(key));
    EXPECT_EQ(Probe::activationTasks(*transport), 0u);
  }
  privacy().beforePrivacyAnswer = nullptr;
}

TEST_F(ActivationCase, AConnectionReplacedDuringTheRequestRecordsNothing) {
  // The rewrite knobs make requests under the contexts path store another account's connection
  // record, so the activation ends "cancelled" with nothing recorded.
  TestDevice other = TestDevice::make("acct-2");
  service->knobs().rewritePathPrefix = "/api/mobile/v1/contexts/";
  service->knobs().rewriteRecord = coding::encode(other.record);
  EXPECT_EQ(activate(2), "cancelled");
  // The original device's connection is stored again before its table is read.
  storeConnection(device.record);
  EXPECT_TRUE(entry().is_null());
  EXPECT_EQ(epoch(), 0);
  EXPECT_EQ(Probe::activationTasks(*transport), 0u);
}

// Only an object whose every entry is itself an object is returned. A single bad entry, as in the
// third row, makes the whole result empty.
TEST_F(ActivationCase, EmptyActivationsReadsOnlyAnObjectOfObjects) {
  struct Case {
    const char* name;
    bj::value stored;
    bj::object expected;
  };
  bj::object table{{code, bj::object{{"revision", 2}}}};
  std::vector<Case> cases = {
      {"missing", nullptr, {}},
      {"an array", bj::array{table}, {}},
      {"an entry that is not an object", bj::object{{code, bj::object{}}, {"DEF456", 1}}, {}},
      {"a table", table, table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingState routing = state();
    // A null stored value stands for removing the key rather than saving a JSON null.
    if (c.stored.is_null())
      routing.erase("emptyActivations");
    else
      routing["emptyActivations"] = c.stored;
    saveRoutingState(routing, device.record);
    EXPECT_EQ(transport->emptyActivations(device.record), c.expected);
  }
}

}  // namespace
}  // namespace tamrel::testing
