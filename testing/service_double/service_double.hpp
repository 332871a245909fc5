#pragma once
// A loopback double of the maker's service host and of the workspace runtime behind it, on the
// TLS test server kit. It speaks what the client sends and expects:
//
//   POST /api/mobile/v1/account-auth     "enroll" answers a grant; other actions are scripted
//   POST /v1/auth/renew                  a grant with a later expiry for a live session token
//   POST /v1/auth/revoke                 records the revoked device
//   POST /v1/auth/bootstrap              records the device's announced public key
//   POST /v1/private/rpc/<32 hex>        opens the sealed request (auth mode, the device's
//   POST /v1/bootstrap/rpc/<32 hex>      registered or announced key; psk mode for a registered
//                                        invitation), checks it and hands it to the runtime;
//                                        for an invitation also its pair packet (path "/pair");
//                                        the same posting again continues the RPC
//   GET  the RPC path                    202 {"status": "queued"|"running"} until the answer is
//                                        ready, holding the poll up to its "X-Tamrel-Wait"
//                                        seconds; then the reply sealed in auth mode, its body
//                                        compressed as deflate-raw above a threshold when the
//                                        request accepts it
//   DELETE the RPC path                  drops the answer
//   GET  /v1/private/views/<address>     a stored private view (private_view_store.hpp)
//   POST /api/mobile/v1/contexts/<code>/encrypt-empty   (conversation_privacy_double.hpp)
//
// The runtime answers the routes of the routing authority itself (routing_authority_double.hpp)
// and the privacy changes of the conversations that conversationPrivacy() knows, and hands every
// other request to the runtime that the test set. Every other path under
// /api/mobile/v1/ is the standard route (standard_routes_double.hpp).
//
// Its crypto is platform/crypto alone and its framing its own: it shares with the client only
// the built-in labels and host names (core/client/built_in.hpp). Everything runs on the loop
// given at construction; set knobs and read the records from that loop's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "testing/service_double/conversation_privacy_double.hpp"
#include "testing/service_double/routing_authority_double.hpp"
#include "testing/service_double/standard_routes_double.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace boost::asio {
class io_context;
}

namespace tamrel {

class PrivateViewStore;

// The X25519 private key of the double's server (standard Base64): the counterpart of the
// built-in default server key.
extern const char serviceDoublePrivateKey[];

// A device the service knows: its connection token (the bearer of enrollment and bootstrap), its
// X25519 public key (standard Base64; a bootstrap announcement may supply it later), the account
// it belongs to, and an invitation's pre-shared key while one is pending.
struct ServiceDevice {
  std::string device;
  std::string connectionToken;
  std::optional<std::string> publicKey;
  std::optional<std::string> accountID;
  std::optional<std::string> psk;
};

// A workspace request as the runtime receives it, opened and checked.
struct RuntimeRequest {
  std::string id;  // with dashes, as in the envelope
  std::string device;
  bool bootstrap = false;
  std::string path;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;
  boost::json::object envelope;  // the whole envelope as received
};

struct RuntimeResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // The runtime did the work but its answer never reaches the device: every later poll of the
  // RPC has its connection closed without an answer.
  bool lost = false;

  // `body` as JSON with its content type; {"error": `message`} as such an answer.
  static RuntimeResponse withJSON(int status, const boost::json::value& body);
  static RuntimeResponse failure(int status, std::string_view message);
};

using Runtime = std::function<boost::asio::awaitable<RuntimeResponse>(RuntimeRequest)>;

// A request body read as a JSON object; nothing when it is not one.
std::optional<boost::json::object> jsonObjectBody(std::string_view body);

// Fault knobs and tunables. Status codes, delays, dropped connections and oversize replies are
// the TLS server's faults (server().addFault).
struct ServiceKnobs {
  // Reply bodies longer than this go out compressed as deflate-raw.
  std::size_t compressionThreshold = 1024;
  // Grants run this long from now.
  double grantLifetime = 7 * 86'400.0;
  // When set, renewals and enrollments answer this JSON text instead of a grant.
  std::optional<std::string> grantBody;
  // Polls answered "queued" before the runtime is handed the request.
  int queuedPolls = 0;
  // Holds polls at most this long whatever their "X-Tamrel-Wait" asks (to see "running" soon).
  std::optional<std::chrono::milliseconds> holdCap;
  // When set, every poll that would answer 202 answers this body instead.
  std::optional<std::string> progressBody;
  // Content type of an answer (default "application/octet-stream").
  std::optional<std::string> answerContentType;
  // When set, DELETE answers this status (the answer is dropped all the same).
  std::optional<unsigned> acknowledgementStatus;
  // Replace the reply metadata's "id" or "status" with these JSON values (null: remove the key).
  std::optional<boost::json::value> answerID;
  std::optional<boost::json::value> answerStatus;
  // When a request whose path begins with `rewritePathPrefix` arrives, the keychain item
  // "connection" is replaced by `rewriteRecord` (JSON) before the request is answered, as when
  // another process re-paired the device meanwhile. Once.
  std::optional<std::string> rewritePathPrefix;
  std::string rewriteRecord;
};

// What the double saw of one RPC.
struct ServiceRPC {
  std::string rpcPath;
  std::size_t preambleBytes = 0;
  RuntimeRequest request;
  int polls = 0;
  // The "status" of every 202 the polls got, in order.
  std::vector<std::string> progress;
  int deletes = 0;
  bool answered = false;
  // The sealed reply's size, and whether its body went out compressed.
  std::size_t replyBytes = 0;
  bool compressed = false;
};

class ServiceDouble {
 public:
  ServiceDouble(boost::asio::io_context& loop, const TestCertificateAuthority& ca);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::uint16_t port() const;
  TLSTestServer& server();
  ServiceKnobs& knobs();

  void addDevice(ServiceDevice device);
  // The workspace runtime. By default it answers 404 {"error": "Not found"}.
  void setRuntime(Runtime runtime);
  // Scripts an account-auth action other than "enroll": the handler gets the request object
  // ({"device", "public", "action", "method", "value"}) and answers. Unscripted actions get 404.
  void setAccountAction(std::string action,
                        std::function<ServerResponse(const boost::json::object&)> handler);

  // The routing authority: its key, its proofs, and the signer registrations it answered.
  RoutingAuthorityDouble& routingAuthority();
  // The standard route: admissions, releases and the standard requests themselves.
  StandardRoutesDouble& standardRoutes();
  // Conversation privacy: encrypt-empty at the service and the runtime's privacy changes.
  ConversationPrivacyDouble& conversationPrivacy();

  // Records.
  std::vector<ServiceRPC> rpcs() const;
  // Digests that "enroll" received, in order.
  std::vector<std::string> enrolledDigests() const;
  std::vector<std::string> revokedDevices() const;
  int renewals() const;
  // Device identifier to public key announced by "/v1/auth/bootstrap".
  std::map<std::string, std::string> announcements() const;

  // The store of private views, on the same server.
  PrivateViewStore& privateViews();
  // Saved views of `device` rendered by the runtime at each read: a read of one of `paths` is
  // answered with the runtime's answer to a GET of that route (its status, body and content
  // type), as a workspace renders its live views.
  void renderViewsFromRuntime(const ServiceDevice& device, std::vector<std::string> paths);
  // Standard requests that the standard route's knobs and built-in answers leave open go to the
  // runtime too, as the requests of the device whose session token they carry: one workspace
  // behind both roads. A lost runtime answer closes the connection without an answer.
  void serveStandardFromRuntime();
  // Puts routingAuthority().authorityDocument (status authorityStatus) as `device`'s saved view
  // "authority" at `revision`; returns its address.
  std::string publishAuthority(const ServiceDevice& device, std::int64_t revision = 1);
  // Makes `routes` the account's route table in the routing authority document and publishes it
  // as `device`'s saved view "authority".
  std::string publishRoutes(const ServiceDevice& device, boost::json::object routes);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<PrivateViewStore> privateViews_;
};

}  // namespace tamrel
