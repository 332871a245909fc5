// Encrypting an empty conversation: the service confirms the switch of a still-empty standard
// conversation to end-to-end encryption, the pending activation is recorded in the routing
// state, and one background task per conversation completes it with the workspace runtime.
//
// An activation moves: none -> recorded (an entry without "complete": the conversation already
// counts as "e2ee") -> complete ("complete" true, "policy" the runtime's answer, the conversation
// read live). A newer activation replaces the entry; a completion that finds another revision
// gives up. A failed completion leaves the entry recorded, to be tried again on the next ask.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_views.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/background_work.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

constexpr double activationTimeout = 60;
constexpr double completionTimeout = 90;

bool isConversationCode(std::string_view code) {
  return code.size() == 6 &&
         code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == code.npos;
}

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

// The reply body as a JSON object: a parser error passes through; another value is an invalid
// response.
boost::json::object replyObject(const Bytes& body) {
  boost::json::value value =
      json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value.is_object()) throw encryptionError("Invalid workspace response.");
  return std::move(value.get_object());
}

Bytes jsonBytes(const boost::json::object& object) {
  std::string text = json::write(object);
  return Bytes(text.begin(), text.end());
}

HTTPHeaders jsonContentType() {
  HTTPHeaders headers;
  headers.set("Content-Type", "application/json");
  return headers;
}

}  // namespace

boost::json::object emptyActivationTable(const boost::json::object& state) {
  const boost::json::value* stored = member(state, "emptyActivations");
  const boost::json::object* table = stored ? json::asObject(*stored) : nullptr;
  if (!table) return {};
  for (const auto& entry : *table)
    if (!entry.value().is_object()) return {};
  return *table;
}

bool DirectWorkspaceTransport::activationPending(const boost::json::object& answer,
                                                 std::int64_t revision) {
  const boost::json::value* mode = member(answer, "mode");
  const boost::json::value* next = member(answer, "revision");
  const boost::json::value* pending = member(answer, "activationPending");
  std::optional<std::int64_t> nextRevision = next ? json::asInt64(*next) : std::nullopt;
  return mode && json::asString(*mode) == "e2ee" && nextRevision && revision < INT64_MAX &&
         *nextRevision == revision + 1 && pending && json::asBool(*pending).has_value();
}

boost::json::object DirectWorkspaceTransport::emptyActivations(const EncryptedCredentials& keys) {
  return emptyActivationTable(loadRoutingState(keys));
}

boost::asio::awaitable<std::optional<DirectWorkspaceTransport::Reply>>
DirectWorkspaceTransport::activateEmptyEncryption(std::string context, std::int64_t revision,
                                                  EncryptedCredentials keys) {
  // The code becomes a path segment and a key of the route table: nothing else may pass.
  if (!isConversationCode(context)) throw url_error::make(url_error::badURL);

  // 1.
  RoutingState state = loadRoutingState(keys);
  const boost::json::value* tokenValue = member(state, "token");
  std::optional<std::string_view> token = tokenValue ? json::asString(*tokenValue) : std::nullopt;
  if (revision < 1 || !token) throw encryptionError("Invalid privacy revision.");

  // 2-3. The service confirms the switch (the connection is checked before and after).
  // (The request is made before it is awaited: GCC 12 mishandles temporaries in co_await.)
  std::string path = std::string(prefix) + "contexts/" + context + "/encrypt-empty";
  Bytes body = jsonBytes(boost::json::object{{"revision", revision}});
  auto confirmation = authorizedRequest(std::move(path), keys, std::string(*token), "POST",
                                        std::move(body), jsonContentType(), activationTimeout);
  Reply reply = co_await std::move(confirmation);

  // 4-8. Declined, refused or confirmed.
  if (reply.second.statusCode == 404) co_return std::nullopt;
  checkWorkspaceStatus(reply.second);
  boost::json::object answer = replyObject(reply.first);
  if (const boost::json::value* transfer = member(answer, "requiresTransfer");
      transfer && json::asBool(*transfer) == true)
    co_return std::nullopt;
  if (!activationPending(answer, revision))
    throw encryptionError("Invalid encryption confirmation.");

  // 9. Recorded, replacing any earlier activation of the conversation.
  state = loadRoutingState(keys);
  boost::json::object table = emptyActivationTable(state);
  table[context] = boost::json::object{
      {"revision", revision}, {"policy", std::move(answer)}, {"created", clock::now()}};
  state["emptyActivations"] = std::move(table);
  saveRoutingState(state, keys);

  // 10-12.
  privacyEpoch[routingStateKey(keys)] += 1;
  completeEmptyActivation(context, keys);
  co_return reply;
}

void DirectWorkspaceTransport::completeEmptyActivation(std::string context,
                                                       EncryptedCredentials keys) {
  std::string key = routingStateKey(keys) + ":" + context;
  if (emptyActivationTasks.contains(key)) return;
  // The table holds the task from now until it ends, whatever its outcome; only those who await
  // it there learn of a failure.
  emptyActivationTasks.start(
      key, background("empty-conversation activation of " + context,
                      [this, context, keys]() { return runEmptyActivation(context, keys); }));
}

boost::asio::awaitable<void> DirectWorkspaceTransport::runEmptyActivation(
    std::string context, EncryptedCredentials keys) {
  // 1. Nothing to do unless an incomplete entry with an integer revision is recorded.
  boost::json::object table = emptyActivations(keys);
  const boost::json::value* entryValue = member(table, context);
  if (!entryValue) co_return;
  const boost::json::object& entry = entryValue->get_object();
  const boost::json::value* complete = member(entry, "complete");
  if (complete && json::asBool(*complete) == true) co_return;
  const boost::json::value* revisionValue = member(entry, "revision");
  std::optional<std::int64_t> revision =
      revisionValue ? json::asInt64(*revisionValue) : std::nullopt;
  if (!revision) co_return;

  // 2-4. The runtime makes the change; its answer must be the next revision.
  boost::json::object change{
      {"mode", "e2ee"}, {"revision", *revision}, {"confirmDowngrade", false}};
  auto request = rpcRequest(std::string(prefix) + "contexts/" + context + "/privacy", "PATCH",
                            jsonBytes(change), jsonContentType(), keys, completionTimeout, false);
  Reply reply = co_await std::move(request);
  checkWorkspaceStatus(reply.second);
  boost::json::object policy = replyObject(reply.first);
  const boost::json::value* mode = member(policy, "mode");
  const boost::json::value* next = member(policy, "revision");
  std::optional<std::int64_t> nextRevision = next ? json::asInt64(*next) : std::nullopt;
  if (!mode || json::asString(*mode) != "e2ee" || !nextRevision || *revision == INT64_MAX ||
      *nextRevision != *revision + 1)
    throw encryptionError("Invalid completed encryption policy.");

  // 5. A newer activation or a downgrade may have overtaken this one meanwhile.
  RoutingState state = loadRoutingState(keys);
  table = emptyActivationTable(state);
  auto current = table.find(context);
  if (current == table.end()) throw CancellationError();
  const boost::json::value* currentRevision = member(current->value().get_object(), "revision");
  if (!currentRevision || json::asInt64(*currentRevision) != revision) throw CancellationError();

  // 6.
  boost::json::object& recorded = current->value().get_object();
  recorded["complete"] = true;
  recorded["policy"] = std::move(policy);
  state["emptyActivations"] = std::move(table);
  saveRoutingState(state, keys);

  // 7. The conversation is now read live, and the conversation list's private half is stale.
  std::string stateKey = routingStateKey(keys);
  privacyEpoch[stateKey] += 1;
  livePrivacy.insert(stateKey);
  liveScopes.insert(stateKey + ":" + context);
  catalogueAttempt.erase(stateKey + ":contexts");
  startCatalogueRefresh("contexts", keys);
}

}  // namespace tamrel
