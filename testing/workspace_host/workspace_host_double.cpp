/*
 * Serves a loopback fake of the workspace host over a TLSTestServer with two routes, a session
 * read and a pairing post, both answered synchronously from one shared State. The knobs, pairings
 * and callback live in State, so a test can change them between requests and read the results
 * afterwards. The route handlers hold State only weakly, so a request that arrives after the
 * double is destroyed answers 503 instead of reaching State. Pairing checks the origin, the
 * dashboard token, the content type, the body fields and the key length, in that order, before
 * anything is recorded.
 */
#include "testing/workspace_host/workspace_host_double.hpp"

#include <map>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/client/built_in.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace asio = boost::asio;

namespace {

// Every answer of the double, including each failure, carries a JSON content type.
ServerResponse jsonResponse(unsigned status, std::string body) {
  ServerResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

// Wraps the message as {"error": message}, the shape the client reads error text from.
ServerResponse failure(unsigned status, std::string_view message) {
  return jsonResponse(status, json::write(boost::json::object{{"error", message}}));
}

}  // namespace

struct WorkspaceHostDouble::State {
  State(asio::io_context& loop, const TestCertificateAuthority& ca)
      : server(loop, ca, {hostName()}), dashboardToken(base64URLEncode(crypto::randomBytes(24))) {}

  static std::string hostName() {
    return std::string(built_in::workspaceOrigin.substr(std::string_view("https://").size()));
  }

  TLSTestServer server;
  WorkspaceHostKnobs knobs;
  // Made once from 24 random bytes and kept for the life of the double; pair() compares
  // X-Dashboard-Token against it.
  std::string dashboardToken;
  std::vector<OwnerPairing> pairings;
  std::function<void(const OwnerPairing&)> onPaired;

  ServerResponse session(const ServerRequest&) {
    // The override replaces the whole answer, so the dashboard token is then absent unless the
    // text carries it.
    if (knobs.sessionBody) return jsonResponse(200, *knobs.sessionBody);
    boost::json::object body{{"token", dashboardToken},
                             {"online", true},
                             {"maxUploadBytes", 20'971'520},
                             {"name", "Studio"}};
    return jsonResponse(200, json::write(body));
  }

  ServerResponse pair(const ServerRequest& request) {
    if (request.headers.value("Origin") != std::string(built_in::workspaceOrigin))
      return failure(403, "Wrong origin");
    if (request.headers.value("X-Dashboard-Token") != dashboardToken)
      return failure(401, "Not authorised");
    if (request.headers.value("Content-Type") != std::string("application/json"))
      return failure(415, "Expected JSON");
    // A parse or shape error from the JSON helpers is swallowed and leaves fields empty, so every
    // malformed body ends in the same 400.
    std::optional<std::map<std::string, std::string>> fields;
    try {
      fields = json::asStringObject(json::parse(request.body));
    } catch (const Error&) {
    }
    if (!fields || !fields->contains("publicKey") || !fields->contains("label"))
      return failure(400, "Bad pairing request");
    std::optional<std::vector<std::uint8_t>> key = base64Decode(fields->at("publicKey"));
    // The key must decode and come to exactly 32 bytes; a 31- or 33-byte key gets "Bad public
    // key".
    if (!key || key->size() != 32) return failure(400, "Bad public key");
    // The override applies only after all checks pass, and then nothing is stored and onPaired is
    // not called.
    if (knobs.pairBody) return jsonResponse(200, *knobs.pairBody);

    OwnerPairing pairing;
    pairing.publicKey = fields->at("publicKey");
    pairing.label = fields->at("label");
    pairing.record["version"] = 1;
    pairing.record["device"] = hexEncode(crypto::randomBytes(16));
    pairing.record["relay"] = built_in::relayAddress;
    pairing.record["token"] = base64URLEncode(crypto::randomBytes(32));
    pairing.record["serverKey"] = built_in::defaultServerKey;
    pairing.record["enrolled"] = true;
    pairing.record["accountID"] = knobs.accountID;
    // Copied before the extra fields are merged, so they reach only the answer and can override
    // record keys there, while the stored pairing keeps the plain record.
    boost::json::object answer = pairing.record;
    for (const auto& [name, value] : knobs.extraFields) answer[name] = value;
    // The pairing is stored before the callback runs, so pairings() already includes it inside the
    // handler.
    pairings.push_back(pairing);
    if (onPaired) onPaired(pairing);
    return jsonResponse(200, json::write(answer));
  }
};

WorkspaceHostDouble::WorkspaceHostDouble(asio::io_context& loop, const TestCertificateAuthority& ca)
    : state_(std::make_shared<State>(loop, ca)) {
  // The handlers hold no strong reference, so a late request cannot keep State alive after the
  // double is gone.
  std::weak_ptr<State> weak = state_;
  // Adapts a synchronous State member into the coroutine handler the server's routes take.
  auto sync = [weak](ServerResponse (State::*member)(const ServerRequest&)) -> ServerHandler {
    return [weak, member](ServerRequest request) -> asio::awaitable<ServerResponse> {
      // The locked pointer keeps State alive for the length of the call.
      auto self = weak.lock();
      if (!self) co_return failure(503, "Stopped");
      co_return ((*self).*member)(request);
    };
  };
  state_->server.route("GET", "/api/mobile/v1/session", sync(&State::session));
  state_->server.route("POST", "/api/mobile-pair/pair", sync(&State::pair));
}

WorkspaceHostDouble::~WorkspaceHostDouble() {
  // Stops the server before State is released, while its handlers can still find State.
  state_->server.stop();
}

std::uint16_t WorkspaceHostDouble::port() const {
  return state_->server.port();
}
TLSTestServer& WorkspaceHostDouble::server() {
  return state_->server;
}
WorkspaceHostKnobs& WorkspaceHostDouble::knobs() {
  return state_->knobs;
}
const std::string& WorkspaceHostDouble::dashboardToken() const {
  return state_->dashboardToken;
}

void WorkspaceHostDouble::onPaired(std::function<void(const OwnerPairing&)> handler) {
  state_->onPaired = std::move(handler);
}

// Returns a copy, so later pairings do not change a list already taken.
std::vector<OwnerPairing> WorkspaceHostDouble::pairings() const {
  return state_->pairings;
}

}  // namespace tamrel
