#pragma once
// The service double's standard route: requests sent in clear (authorised with the device's
// session token) that the service admits first unless they are GETs.
//
//   POST /v1/standard/admit      {"requestId", "method", "path", "bodySHA256", "resource"} ->
//                                {"transport": "https", "admission": 64 hex, "expires"}
//   POST /v1/standard/release    {"admission"}: counted per admission
//   any  /api/mobile/v1/...      (other than account-auth) a standard request: anything but a
//                                GET must carry "X-Tamrel-Request" and "X-Tamrel-Admission" of
//                                an admission of the same request id, method, path and SHA-256
//                                of the raw body; creations of conversations, shared projects
//                                (whose "_standardProof" must verify) and forks are answered
//                                with the ids the device predicts, in standard mode; the
//                                standard catalogue listings answer what the knobs hold,
//                                project listings with their route proofs
//
// Its derivations (conversation codes, shared-project and design ids) are the service's own.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {

class RoutingAuthorityDouble;

struct StandardAdmission {
  std::string id;
  boost::json::object announcement;  // as received
  double expires = 0;
  int releases = 0;
  int uses = 0;
};

// A standard request that passed the double's checks.
struct StandardExchange {
  ServerRequest request;
  std::optional<std::string> admission;
  // For a shared-project creation: whether it carried a "_standardProof" that verified.
  bool proofVerified = false;
};

class StandardRoutesDouble {
 public:
  // The account of the device whose live session token the request carries, or nothing (401).
  // The outer optional is "authorised"; the inner one the device's account.
  using Authenticate =
      std::function<std::optional<std::optional<std::string>>(const ServerRequest&)>;

  explicit StandardRoutesDouble(const RoutingAuthorityDouble& authority);

  void install(TLSTestServer& server, std::shared_ptr<StandardRoutesDouble> self,
               Authenticate authenticate);

  // Knobs. The admission reply as JSON text instead of a fresh admission (none is recorded);
  // how long fresh admissions last; an answer of a standard request instead of the built-in
  // ones (nothing: built-in).
  std::optional<std::string> admissionReply;
  double admissionLifetime = 300;
  std::function<std::optional<ServerResponse>(const ServerRequest&)> answer;
  // The answer of a standard request that neither `answer` nor the built-in ones give, with the
  // account of the device that sent it (nothing, or no fallback: an echo of its route and method).
  using Fallback = std::function<boost::asio::awaitable<std::optional<ServerResponse>>(
      ServerRequest, std::optional<std::string> account)>;
  Fallback fallback;
  // The standard catalogue listings: GET "contexts?scope=standard" answers `conversations`;
  // GET "projects?scope=standard" and "shared-projects?scope=standard" answer {"projects":
  // `projects`, "routeProofs": `routeProofs`} (see RoutingAuthorityDouble for proofs).
  boost::json::array conversations;
  boost::json::array projects;
  boost::json::array routeProofs;
  // Further keys of the project listings' answers ("profile", "friends", "incoming", ...).
  boost::json::object projectListingExtras;
  // Called with every fresh admission before it is answered.
  std::function<void(const StandardAdmission&)> onAdmit;

  // Records.
  std::vector<StandardAdmission> admissions;
  std::vector<StandardExchange> exchanges;
  // Why standard requests were refused, in order.
  std::vector<std::string> refusals;

 private:
  ServerResponse admit(const ServerRequest& request);
  ServerResponse release(const ServerRequest& request);
  // The answer, or nothing when it is the fallback's to give.
  std::optional<ServerResponse> serve(const ServerRequest& request,
                                      const std::optional<std::string>& account);

  const RoutingAuthorityDouble& authority_;
};

}  // namespace tamrel
