/*
 * Keeps the double's privacy state for each conversation in one map, which two paths change: a TLS
 * route per added conversation for encrypt-empty, and the runtime's PATCH answers reached through
 * handles and answer. install must come before add, because add registers a route only when a
 * server is set and the code is new. Each route holds a weak pointer to the double, so a request
 * that arrives after the double is gone gets 503. Each handler records its request before it looks
 * at a scripted reply, and a scripted reply takes precedence over the map.
 */
#include "testing/service_double/conversation_privacy_double.hpp"

#include <stdexcept>
#include <string_view>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace tamrel {

namespace {

constexpr std::string_view contextsPrefix = "/api/mobile/v1/contexts/";
constexpr std::string_view privacySuffix = "/privacy";

ServerResponse serverReply(unsigned status, const boost::json::value& body) {
  ServerResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = json::write(body);
  return response;
}

// A field of a JSON object body; nothing when the body or the field is missing or not JSON.
std::optional<boost::json::value> fieldOf(std::string_view body, std::string_view key) {
  // A parse failure caught as Error, a body that is not an object, and an absent key all give
  // nullopt.
  try {
    boost::json::value value = json::parse(body);
    if (const boost::json::object* object = value.if_object())
      if (auto found = object->find(key); found != object->end()) return found->value();
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> integerField(std::string_view body, std::string_view key) {
  std::optional<boost::json::value> value = fieldOf(body, key);
  return value ? json::asInt64(*value) : std::nullopt;
}

std::optional<std::string> stringField(std::string_view body, std::string_view key) {
  std::optional<boost::json::value> value = fieldOf(body, key);
  std::optional<std::string_view> text = value ? json::asString(*value) : std::nullopt;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The conversation code of "/api/mobile/v1/contexts/<code>/privacy", or empty.
std::string privacyCode(std::string_view path) {
  // Example: "/api/mobile/v1/contexts/abc/privacy" gives "abc", while
  // "/api/mobile/v1/contexts/a/b/privacy" leaves "a/b" and gives empty, so nested paths are never
  // taken as codes.
  if (!path.starts_with(contextsPrefix) || !path.ends_with(privacySuffix)) return {};
  path.remove_prefix(contextsPrefix.size());
  path.remove_suffix(privacySuffix.size());
  return path.find('/') == path.npos ? std::string(path) : std::string();
}

}  // namespace

void ConversationPrivacyDouble::install(TLSTestServer& server,
                                        std::shared_ptr<ConversationPrivacyDouble> self,
                                        Authenticate authenticate) {
  // Only a raw pointer is kept; add routes through it, so the server must still exist whenever add
  // is called.
  server_ = &server;
  self_ = self;
  authenticate_ = std::move(authenticate);
}

void ConversationPrivacyDouble::add(const std::string& code, ServicePrivacy privacy) {
  // Replacing a known conversation keeps its existing route. A route is added only for a new code,
  // and only once install has set a server, so codes added before install never get one.
  bool known = conversations_.contains(code);
  conversations_[code] = std::move(privacy);
  if (known || !server_) return;
  std::weak_ptr<ConversationPrivacyDouble> weak = self_;
  // The route captures the code by value and a weak pointer, so it does not keep the double alive
  // after its owner drops it.
  server_->route("POST", std::string(contextsPrefix) + code + "/encrypt-empty",
                 [weak, code](ServerRequest request) -> boost::asio::awaitable<ServerResponse> {
                   auto self = weak.lock();
                   if (!self) co_return serverReply(503, boost::json::object{{"error", "Stopped"}});
                   co_return self->encryptEmpty(code, request);
                 });
}

const ServicePrivacy& ConversationPrivacyDouble::conversation(const std::string& code) const {
  auto found = conversations_.find(code);
  if (found == conversations_.end()) throw std::out_of_range("unknown conversation " + code);
  return found->second;
}

boost::json::object ConversationPrivacyDouble::privacyObject(const std::string& code) const {
  const ServicePrivacy& privacy = conversation(code);
  boost::json::object object{{"mode", privacy.mode}, {"revision", privacy.revision}};
  if (privacy.activationPending) object["activationPending"] = true;
  return object;
}

ServerResponse ConversationPrivacyDouble::encryptEmpty(const std::string& code,
                                                       const ServerRequest& request) {
  // With no authenticator, every request is refused. Refusal happens before recording, so
  // encryptEmptyRequests holds only authorised requests.
  if (!authenticate_ || !authenticate_(request))
    return serverReply(401, boost::json::object{{"error", "Not authorised"}});
  encryptEmptyRequests.push_back(request);
  if (encryptEmptyReply)
    if (std::optional<ServerResponse> scripted = encryptEmptyReply(code)) return *scripted;

  // The code is present here, because its route is made only by add and nothing erases
  // conversations.
  ServicePrivacy& privacy = conversations_.at(code);
  std::optional<std::int64_t> asked = integerField(request.body, "revision");
  if (!asked) return serverReply(400, boost::json::object{{"error", "Invalid revision"}});
  // The checks run in this order: a missing revision gives 400 first, then a conversation with
  // messages answers requiresTransfer whatever its mode or revision.
  if (privacy.hasMessages) return serverReply(200, boost::json::object{{"requiresTransfer", true}});
  // Example: a standard conversation at revision 3, asked with revision 3, becomes e2ee at 4 with
  // activation pending; asked with 2, it answers 409 and nothing changes.
  if (privacy.mode != "standard" || *asked != privacy.revision)
    return serverReply(409, boost::json::object{{"error", "Privacy revision changed"}});
  privacy.mode = "e2ee";
  privacy.revision += 1;
  privacy.activationPending = true;
  return serverReply(200, privacyObject(code));
}

bool ConversationPrivacyDouble::handles(const RuntimeRequest& request) const {
  // Only a PATCH to a known conversation's privacy path is claimed.
  if (request.method != "PATCH") return false;
  std::string code = privacyCode(request.path);
  return !code.empty() && conversations_.contains(code);
}

boost::asio::awaitable<RuntimeResponse> ConversationPrivacyDouble::answer(RuntimeRequest request) {
  std::string code = privacyCode(request.path);
  // The body is recorded before the hook and the scripted reply, so scripted answers are recorded
  // too.
  privacyChanges.push_back(request.body);
  if (beforePrivacyAnswer) {
    auto hook = beforePrivacyAnswer(code);
    // The hook is awaited before the map is read, so any state the hook changes decides the
    // answer.
    co_await std::move(hook);
  }
  if (privacyReply)
    if (std::optional<RuntimeResponse> scripted = privacyReply(code)) co_return *scripted;

  ServicePrivacy& privacy = conversations_.at(code);
  std::optional<std::string> mode = stringField(request.body, "mode");
  std::optional<std::int64_t> revision = integerField(request.body, "revision");
  if (!mode || !revision)
    co_return RuntimeResponse::withJSON(400,
                                        boost::json::object{{"error", "Invalid privacy change"}});

  // Completing an activation: the service already moved the conversation on by one.
  if (*mode == "e2ee" && privacy.activationPending && *revision + 1 == privacy.revision) {
    privacy.activationPending = false;
    co_return RuntimeResponse::withJSON(
        200, boost::json::object{{"mode", "e2ee"}, {"revision", privacy.revision}});
  }
  // A downgrade at the current revision also cancels a pending activation: e2ee at 4 with a PATCH
  // of standard at 4 gives standard at 5.
  if (*mode == "standard" && *revision == privacy.revision) {
    privacy.mode = "standard";
    privacy.activationPending = false;
    privacy.revision += 1;
    co_return RuntimeResponse::withJSON(200, privacyObject(code));
  }
  co_return RuntimeResponse::withJSON(409,
                                      boost::json::object{{"error", "Privacy revision changed"}});
}

}  // namespace tamrel
