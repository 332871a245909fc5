// Standard admission: a request that the standard-route rules allow goes out as a plain
// authorised request, never end-to-end encrypted. Anything but a GET is announced to the service
// first (method, path, body digest and the facts it must check) and carries the short-lived
// admission id it gets back. Because the routing state can change while the device waits, the
// rules are asked again just before sending. A creation is then held against the privacy choice
// that was admitted before it is recorded as standard.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/async/background_work.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

using namespace routing_json;

// An admission must stay valid at least this much longer than now.
constexpr double admissionMargin = 70;

constexpr std::string_view invalidResponse = "Invalid workspace response.";
constexpr std::string_view privacyChanged = "Conversation privacy changed.";

std::string_view admissionTextOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes admissionBytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The bytes as a JSON object: a parser error passes through; another value is an invalid
// response.
boost::json::object objectOf(const Bytes& bytes) {
  boost::json::value value = json::parse(admissionTextOf(bytes));
  if (!value.is_object()) throw encryptionError(invalidResponse);
  return std::move(value.get_object());
}

HTTPHeaders jsonContentType() {
  HTTPHeaders headers;
  headers.set("Content-Type", "application/json");
  return headers;
}

// The route table of a routing state; nothing when "routes" is absent or not an object.
const boost::json::object* admittedRoutesOf(const RoutingState& state) {
  return objectAt(state, "routes");
}

bool isLowerHex64(std::string_view text) {
  return consistsOf(text, 64, 64, "0123456789abcdef");
}

// The object under `key`, made (or replaced) when it is absent or not an object.
boost::json::object& objectIn(boost::json::object& object, std::string_view key) {
  boost::json::value& value = object[key];
  if (!value.is_object()) value = boost::json::object();
  return value.get_object();
}

// The state's "creations" when every entry is an object of strings; else empty.
boost::json::object creationsOf(const RoutingState& state) {
  const boost::json::object* creations = objectAt(state, "creations");
  if (!creations) return {};
  for (const auto& entry : *creations) {
    const boost::json::object* item = json::asObject(entry.value());
    if (!item) return {};
    for (const auto& field : *item)
      if (!field.value().is_string()) return {};
  }
  return *creations;
}

// The privacy mode a creation reply states: reply["privacy"]["mode"] for a conversation or fork,
// reply["encryption_mode"] for a shared project.
std::optional<std::string_view> conversationMode(const boost::json::object& reply) {
  const boost::json::object* privacy = objectAt(reply, "privacy");
  return privacy ? stringAt(*privacy, "mode") : std::nullopt;
}

// Checks a creation reply against the id predicted for it and records the item as standard.
void followCreation(std::string_view route, const boost::json::object& creation,
                    std::string_view requestId, const Bytes& replyBody,
                    const EncryptedCredentials& keys, const boost::json::object& startRoutes) {
  const std::string& account = *keys.accountID;
  bool conversation = route == "contexts";
  std::string_view key = conversation ? "contexts" : "shared";

  boost::json::object reply = objectOf(replyBody);
  std::string expected = conversation
                             ? conversationCode(account, requestId)
                             : sha256Hex(account + ":" + std::string(requestId)).substr(0, 32);
  std::optional<std::string_view> mode =
      conversation ? conversationMode(reply) : stringAt(reply, "encryption_mode");
  if (stringAt(reply, "id") != std::string_view(expected) || mode != "standard")
    throw encryptionError("Created content did not match its privacy choice.");

  RoutingState state = loadRoutingState(keys);
  boost::json::object table = admittedRoutesOf(state) ? *admittedRoutesOf(state) : startRoutes;
  objectIn(table, key)[expected] = "standard";
  state["routes"] = table;

  if (!conversation && stringAt(reply, "owner") != std::string_view(account))
    throw encryptionError("The project owner did not match.");

  boost::json::object creations = creationsOf(state);
  boost::json::object item{{"kind", key}, {"requestId", requestId}};
  if (std::optional<std::string_view> project = stringAt(creation, "project"))
    item["project"] = *project;

  const boost::json::value* design = valueAt(creation, "design");
  if (design && json::asBool(*design) == true) {
    std::string designID = designIdentity(account, expected);
    const boost::json::object* created = objectAt(reply, "design");
    if (!created || stringAt(*created, "id") != std::string_view(designID))
      throw encryptionError("Design did not match its creation identity.");
    boost::json::object& projects = objectIn(table, "projects");
    if (stringAt(projects, designID) == "e2ee") throw encryptionError("Design privacy changed.");
    projects[designID] = "standard";
    state["routes"] = table;
    item["design"] = "true";
  }

  creations[expected] = std::move(item);
  state["creations"] = std::move(creations);
  saveRoutingState(state, keys);
}

}  // namespace

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::admittedRequest(
    std::string route, std::string method, Bytes body, HTTPHeaders headers,
    EncryptedCredentials keys) {
  // 1, 2. The rules must allow the request under the table as it is now. The state read here
  // is kept, unchanged, for the steps below that need the table of the start.
  const std::shared_ptr<const RoutingState> start = readRoutingState(keys);
  const RoutingState& state = *start;
  std::optional<std::string_view> storedToken = stringAt(state, "token");
  const boost::json::object* storedRoutes = admittedRoutesOf(state);
  if (!storedToken || !storedRoutes ||
      !allowsStandardRoute(route, method, body, keys, *storedRoutes))
    throw encryptionError("This request needs encrypted transport.");
  std::string token(*storedToken);
  const boost::json::object& startRoutes = *storedRoutes;

  // 3. A shared project created here carries the device's proof that it is standard.
  if (route == "shared-projects" && method == "POST") {
    if (std::optional<boost::json::object> creation =
            standardCreationBody(route, body, startRoutes)) {
      if (std::optional<boost::json::object> proof = standardProof(*creation, keys, state)) {
        boost::json::object object = objectOf(body);
        object["_standardProof"] = std::move(*proof);
        body = admissionBytesOf(json::write(object));
      }
    }
  }

  std::string path = std::string(prefix) + route;

  // 5. A GET needs no admission; the rules are asked again all the same.
  if (method == "GET") {
    const std::shared_ptr<const RoutingState> now = readRoutingState(keys);
    const boost::json::object* routes = admittedRoutesOf(*now);
    if (!routes || !allowsStandardRoute(route, method, body, keys, *routes))
      throw encryptionError(privacyChanged);
    co_return co_await authorizedRequest(std::move(path), std::move(keys), std::move(token), "GET",
                                         std::nullopt, std::move(headers), std::nullopt);
  }

  // 4. The request's identifier, which only an admitted request carries (a GET is sent
  // without one, so none is made for it).
  std::string requestId = UUID::make().lowercaseString();

  // 6. Admission: the service sees what will be sent and what it must check.
  boost::json::object resource;
  std::optional<boost::json::object> action =
      route == "shared-projects" ? sharedProjectActionBody(body) : std::nullopt;
  if (action) {
    resource = std::move(*action);
  } else if (std::optional<boost::json::object> creation =
                 standardCreationBody(route, body, startRoutes)) {
    resource = std::move(*creation);
  }
  boost::json::object announcement{{"requestId", requestId},
                                   {"method", method},
                                   {"path", path},
                                   {"bodySHA256", sha256Hex(body)},
                                   {"resource", std::move(resource)}};
  Reply admitted = co_await authorizedRequest("/v1/standard/admit", keys, token, "POST",
                                              admissionBytesOf(json::write(announcement)),
                                              jsonContentType(), std::nullopt);
  checkWorkspaceStatus(admitted.second);
  boost::json::object grant = objectOf(admitted.first);
  std::optional<std::string_view> admissionID = stringAt(grant, "admission");
  const boost::json::value* expiresValue = valueAt(grant, "expires");
  double expires = expiresValue ? json::asNumber(*expiresValue).value_or(0) : 0;
  if (stringAt(grant, "transport") != "https" || !admissionID || !isLowerHex64(*admissionID) ||
      !(expires > clock::now() + admissionMargin))
    throw encryptionError("The privacy setting changed. Reopen this conversation before sending.");
  std::string admission(*admissionID);

  // 7.
  headers.set("X-Tamrel-Request", requestId);
  headers.set("X-Tamrel-Admission", admission);

  // 8. Asked again after the wait; a refusal sends nothing and keeps the admission unused.
  {
    const std::shared_ptr<const RoutingState> now = readRoutingState(keys);
    const boost::json::object* routes = admittedRoutesOf(*now);
    if (!routes || !allowsStandardRoute(route, method, body, keys, *routes))
      throw encryptionError(privacyChanged);
  }
  Reply reply =
      co_await authorizedRequest(path, keys, token, method, body, std::move(headers), std::nullopt);

  // 9. The admission is spent whatever the reply says, before any check can fail this call.
  spawn(background("admission release", [this, admission, keys, token]() {
    return releaseAdmission(admission, keys, token);
  }));

  int status = reply.second.statusCode;
  if (status < 200 || status > 299 || method != "POST") co_return reply;

  if (keys.accountID) {
    if (std::optional<boost::json::object> creation =
            standardCreationBody(route, body, startRoutes)) {
      if (std::optional<std::string_view> r = stringAt(*creation, "requestId"))
        followCreation(route, *creation, *r, reply.first, keys, startRoutes);
    }
  }

  std::vector<std::string_view> pieces = routePieces(route);
  if (pieces.size() == 3 && pieces[0] == "contexts" && pieces[2] == "fork") {
    // The fork's id derives from the account, the source and the fork's own request id.
    std::string source(pieces[1]);
    boost::json::object sent = objectOf(body);
    std::optional<std::string_view> forkRequest = stringAt(sent, "requestId");
    if (!forkRequest || !UUID::parse(*forkRequest) || !keys.accountID)
      throw encryptionError("Invalid fork identity.");
    boost::json::object created = objectOf(reply.first);
    std::string expected =
        conversationCode("fork:" + *keys.accountID + ":" + source + ":", *forkRequest);
    if (stringAt(created, "id") != std::string_view(expected) ||
        conversationMode(created) != "standard")
      throw encryptionError("Fork did not match its source privacy.");

    RoutingState now = loadRoutingState(keys);
    const boost::json::object* routes = admittedRoutesOf(now);
    if (!allowsStandardRoute(route, method, body, keys, routes ? *routes : boost::json::object()))
      throw encryptionError(privacyChanged);
    boost::json::object table = routes ? *routes : startRoutes;
    boost::json::object& contexts = objectIn(table, "contexts");
    if (stringAt(contexts, expected) == "e2ee") throw encryptionError(privacyChanged);
    contexts[expected] = "standard";
    now["routes"] = std::move(table);
    boost::json::object& creations = objectIn(now, "creations");
    creations[expected] =
        boost::json::object{{"kind", "contexts"}, {"source", source}, {"requestId", *forkRequest}};
    saveRoutingState(now, keys);
  }
  co_return reply;
}

boost::asio::awaitable<void> DirectWorkspaceTransport::releaseAdmission(std::string admission,
                                                                        EncryptedCredentials keys,
                                                                        std::string token) {
  try {
    std::string body = json::write(boost::json::object{{"admission", admission}});
    co_await authorizedRequest("/v1/standard/release", std::move(keys), std::move(token), "POST",
                               admissionBytesOf(body), jsonContentType(), 60.0);
  } catch (...) {
    // The release reports to nobody: an admission that is not released runs out by itself.
  }
}

}  // namespace tamrel
