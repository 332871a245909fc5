#pragma once
// The service double's side of conversation privacy, for the conversations a test adds:
//
//   POST /api/mobile/v1/contexts/<code>/encrypt-empty   the service host, authorised with the
//        {"revision": n}                                device's session token: switches a
//                                                       still-empty standard conversation at
//                                                       revision n to "e2ee" at n + 1 with the
//                                                       activation pending, and answers {"mode":
//                                                       "e2ee", "revision": n + 1,
//                                                       "activationPending": true}; a conversation
//                                                       with messages answers {"requiresTransfer":
//                                                       true}; another revision or mode 409
//   PATCH /api/mobile/v1/contexts/<code>/privacy        the runtime, over the private RPC:
//        {"mode", "revision", "confirmDowngrade"}       completes a pending activation of that
//                                                       revision (answers {"mode": "e2ee",
//                                                       "revision": revision + 1}); a change to
//                                                       "standard" at the current revision
//                                                       downgrades; anything else 409
//
// Requests for conversations it does not know go where they would without it (the standard
// route, the test's runtime). Scripted replies replace the built-in ones; a hook lets a test act
// while a privacy change is under way. Used on the loop's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {

struct RuntimeRequest;
struct RuntimeResponse;

struct ServicePrivacy {
  std::string mode = "standard";
  std::int64_t revision = 1;
  bool hasMessages = false;
  bool activationPending = false;
};

class ConversationPrivacyDouble {
 public:
  // Whether a request carries a live session token of a known device.
  using Authenticate = std::function<bool(const ServerRequest&)>;

  // Routes the conversations added from now on to this double, on `server`.
  void install(TLSTestServer& server, std::shared_ptr<ConversationPrivacyDouble> self,
               Authenticate authenticate);

  // Adds (or replaces) a conversation the service knows.
  void add(const std::string& code, ServicePrivacy privacy = {});
  const ServicePrivacy& conversation(const std::string& code) const;

  // The conversation's privacy object as the standard listing carries it ("mode", "revision",
  // and "activationPending" while one is).
  boost::json::object privacyObject(const std::string& code) const;

  // The runtime's answer to a privacy change of a known conversation; nothing for any other
  // request.
  bool handles(const RuntimeRequest& request) const;
  boost::asio::awaitable<RuntimeResponse> answer(RuntimeRequest request);

  // Knobs: replies instead of the built-in ones (nothing: built-in), and a hook awaited before
  // the runtime answers a privacy change.
  std::function<std::optional<ServerResponse>(const std::string& code)> encryptEmptyReply;
  std::function<std::optional<RuntimeResponse>(const std::string& code)> privacyReply;
  std::function<boost::asio::awaitable<void>(const std::string& code)> beforePrivacyAnswer;

  // Records: the encrypt-empty requests and the runtime's privacy changes, in order.
  std::vector<ServerRequest> encryptEmptyRequests;
  std::vector<std::string> privacyChanges;  // request bodies

 private:
  ServerResponse encryptEmpty(const std::string& code, const ServerRequest& request);

  TLSTestServer* server_ = nullptr;
  std::weak_ptr<ConversationPrivacyDouble> self_;
  Authenticate authenticate_;
  std::map<std::string, ServicePrivacy> conversations_;
};

}  // namespace tamrel
