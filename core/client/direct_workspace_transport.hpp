#pragma once
// The actor that carries the core's requests from the device to the workspace through the
// maker's service host: authorised HTTPS requests, account-auth requests, the framed encrypted
// RPC, device enrollment and revocation, and (from core/routing and core/private) the router,
// standard admission, the routing authority and the private workspace.
//
// One instance per process (shared()), bound to the process's event loop: every operation runs
// on the loop, so the tables below need no lock, but other operations run at every co_await, so
// an operation re-checks what it relies on after each await. Its operations are defined across
// several files by area:
//   core/client/direct_workspace_transport.cpp   construction, authorised and account requests
//   core/client/direct_rpc.cpp                   the framed encrypted RPC
//   core/client/direct_enrollment.cpp            enrollment, renewal, revocation
//   core/client/direct_pairing.cpp               the bootstrap exchange of invitation pairing
//   core/routing/account_actions.cpp             account-provider action rewrites
//   core/routing/standard_route_rules.cpp        the standard-route rules
//   core/routing/routing_proofs.cpp              routing proofs and the standard signer
//   core/routing/standard_admission.cpp          standard admission and release
//   core/client/direct_entry.cpp                 the entry of the encrypted transport's requests
//   core/routing/request_router.cpp              the router
//   core/routing/reply_followup.cpp              the follow-up of standard and RPC replies
//   core/private/empty_activation.cpp            empty-conversation encryption
//   core/private/merged_catalogue.cpp            the merged list answers
//   core/private/...                             the rest of the private workspace
//
// Coroutine operations take their arguments by value, so nothing they hold can change or
// vanish under them while they wait.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/client/built_in.hpp"
#include "core/client/encrypted_credentials.hpp"
#include "platform/errors/error.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/shared_task_table.hpp"
#include "platform/net/url_request.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

class RouteTableView;

// The built-in server key that provisioning writes into a new connection record.
namespace EnrollmentKey {
inline constexpr std::string_view defaultServerKey = built_in::defaultServerKey;
}

class DirectWorkspaceTransport {
 public:
  // Reply bytes and the HTTP response, whatever the status: the caller judges it.
  using Reply = std::pair<Bytes, HTTPResponse>;

  // Path prefix of the workspace API.
  static constexpr std::string_view prefix = "/api/mobile/v1/";
  // Largest reply accepted from the service host: a sealed frame of the largest payload.
  static constexpr std::size_t maximumReply = 33'554'480;
  // Largest account-auth request JSON.
  static constexpr std::size_t maximumAccountRequest = 16'384;
  // Largest posting of a bootstrap RPC.
  static constexpr std::size_t maximumBootstrapPosting = 16'496;

  // The process's instance, made on first use with the production session.
  static DirectWorkspaceTransport& shared();

  // With no session, builds the production session (sessionConfiguration() on the process's
  // event loop); tests pass a session with their connect-to and CA seams.
  explicit DirectWorkspaceTransport(std::shared_ptr<URLSession> session = nullptr);
  DirectWorkspaceTransport(const DirectWorkspaceTransport&) = delete;
  DirectWorkspaceTransport& operator=(const DirectWorkspaceTransport&) = delete;

  // The production session's settings: request time-out 35 s, resource time-out 95 s, 8
  // connections per host, no redirect followed, replies capped at maximumReply, no cookies and
  // no cache.
  static URLSessionConfiguration sessionConfiguration();

  // Lower-case hex of a SHA-256 digest or an HMAC-SHA256 code: two digits per byte, joined.
  static std::string hexDigits(std::span<const std::uint8_t> digestOrCode);

  // The allowed body fields of each account action.
  static const std::map<std::string, std::vector<std::string>>& accountFields();
  // The 24-byte domain-separation prefix of routing proofs: the label and one zero byte.
  static std::span<const std::uint8_t> proofDomain();

  // One HTTPS request to the service host, under "/v1/" or prefix, with `token` as bearer and
  // `headers` set after it (so an "Authorization" entry replaces it). The connection must be
  // unchanged before sending and after the reply (CancellationError). Refuses with the URL error
  // badURL, before anything is sent, a path outside both prefixes, holding "#", "\" or "..", or
  // holding a character that could change the request line, and header values holding CR, LF or
  // NUL. A reply over maximumReply bytes: "Invalid workspace response.". Timeout none: 60 s.
  boost::asio::awaitable<Reply> authorizedRequest(std::string path, EncryptedCredentials keys,
                                                  std::string token, std::string method,
                                                  std::optional<Bytes> body, HTTPHeaders headers,
                                                  std::optional<double> timeout);

  // The account-auth request of `action` (POST prefix + "account-auth"): {"device", "public",
  // "action", "method", "value": the body object, {} when empty}, bearer the routing state's
  // unexpired token or else the record's token.
  boost::asio::awaitable<Reply> accountAuthRequest(std::string action, std::string method,
                                                   Bytes body, EncryptedCredentials keys);

  // One workspace request end to end: framed, sealed, posted as an RPC, polled until answered,
  // opened, acknowledged with DELETE. Returns the inner body and a response built from the inner
  // status and headers. `timeout` bounds the whole exchange. Bootstrap mode (only for prefix +
  // "auth/" paths) announces the device first and authenticates with the record's token.
  boost::asio::awaitable<Reply> rpcRequest(std::string path, std::string method,
                                           std::optional<Bytes> body, HTTPHeaders headers,
                                           EncryptedCredentials keys, double timeout,
                                           bool bootstrap);

  // What rpcRequest posts: a fresh identifier, the RPC path it is posted under, and the preamble
  // followed by the sealed frame of the envelope and `body`. `publicKey` (Base64) is the
  // device's, which only the bootstrap preamble carries.
  struct RPCPosting {
    std::string id;
    std::string path;
    Bytes body;
  };
  static RPCPosting sealedPosting(std::string_view path, std::string_view method,
                                  const std::optional<Bytes>& body, const HTTPHeaders& headers,
                                  const EncryptedCredentials& keys, bool bootstrap,
                                  std::string_view publicKey);

  // Returns while the stored session token is good for more than a day; otherwise runs (or
  // joins) the one enrollment task of the connection key and returns or throws its outcome.
  boost::asio::awaitable<void> ensureEnrollment(EncryptedCredentials keys);
  // One renewal (token still valid) or enrollment (none, or expired) attempt.
  boost::asio::awaitable<void> enroll(EncryptedCredentials keys);
  // Asks the service to revoke `device` (32 lower-case hex digits, else "Invalid device.").
  // Without a stored token it returns without sending anything.
  boost::asio::awaitable<void> revokeDevice(std::string device, EncryptedCredentials keys);

  // Account-provider actions (core/routing/account_actions.cpp). The app's POST to
  // connections/<provider> with an app action becomes POST connections/<provider>/account with
  // {"action": verb, "body": fields}; nothing for every request that is not such an action.
  // Throws only when the new body cannot be written.
  static std::optional<std::pair<std::string, Bytes>> connectionAccountRequest(
      std::string_view route, std::string_view method, std::span<const std::uint8_t> body);
  // True for exactly {"action": a verb of accountFields, "body": an object of its fields}.
  static bool validateAccountAction(std::span<const std::uint8_t> body);

  // True when the request may travel over the standard route (core/routing/standard_route_rules.cpp):
  // `route` follows prefix (query included), `routes` is the route table of the routing state.
  // Never fails; reads the routing state only for shared-project actions.
  static bool allowsStandardRoute(std::string_view route, std::string_view method,
                                  std::span<const std::uint8_t> body,
                                  const EncryptedCredentials& keys,
                                  const boost::json::object& routes);
  // The same with the table's maps checked once for every decision made with `routes`
  // (core/routing/standard_route_rules.hpp).
  static bool allowsStandardRoute(std::string_view route, std::string_view method,
                                  std::span<const std::uint8_t> body,
                                  const EncryptedCredentials& keys, const RouteTableView& routes);

  // Standard admission (core/routing/standard_admission.cpp): sends a request that the rules
  // allow over the standard route, admitted by the service first unless it is a GET, checked
  // again just before sending, and releases the admission once a reply came. A created
  // conversation, shared project, design or fork must come back under its predicted id in
  // standard mode and is then recorded as standard. Returns the reply whatever its status.
  boost::asio::awaitable<Reply> admittedRequest(std::string route, std::string method, Bytes body,
                                                HTTPHeaders headers, EncryptedCredentials keys);
  // Tells the service an admission is spent; reports nothing.
  boost::asio::awaitable<void> releaseAdmission(std::string admission, EncryptedCredentials keys,
                                                std::string token);

  // Routing proofs and the standard signer (core/routing/routing_proofs.cpp).
  // The payload object of a proof signed by `authority` (standard Base64 of an Ed25519 key).
  static boost::json::object verifyRoutingProof(const boost::json::object& proof,
                                                std::string_view authority);
  // The shared-project id that a project route proof (direct, or by a certified delegate)
  // declares standard.
  static std::string verifiedProjectRoute(const boost::json::object& proof,
                                          std::string_view authority);
  // Starts the registration of this device's standard signer when the route table allows it and
  // none is stored, running or started in the last 30 seconds. Returns at once; the registration
  // reports to nobody.
  void ensureStandardSigner(const boost::json::object& authority, const EncryptedCredentials& keys);
  // The "_standardProof" object for a shared-project creation body, signed by the stored signer;
  // nothing without a usable signer, account, requestId or matching authority.
  static std::optional<boost::json::object> standardProof(const boost::json::object& body,
                                                          const EncryptedCredentials& keys,
                                                          const boost::json::object& state);

  // The routing authority (core/routing/routing_authority.cpp).
  // The error of a route table that fails the checks of a merge: "TamrelRouting", code 1,
  // "Invalid routing authority.".
  static Error routingAuthorityError();
  // `table` with its "contexts", "shared", "projects" and "projectParents" maps checked (version
  // 1, this owner and device, well-formed ids and modes, at most 100,000 entries, parents that
  // exist) and stored back; every other key kept. Throws routingAuthorityError().
  static boost::json::object validatedRouteTable(boost::json::object table, std::string_view owner,
                                                 std::string_view device);
  // The stored table widened by the fresh one's standard entries where the stored one does not
  // say "e2ee", and narrowed for projects whose parent is not a standard shared project.
  static boost::json::object mergedRouteTables(boost::json::object old, boost::json::object fresh,
                                               std::string_view owner, std::string_view device);
  // Applies a routing authority body: binds the connection record to its account, checks its
  // "standardRoutes", replays this device's creations into it, re-checks stored discoveries and
  // saves it as the routing state's "routes". An authority without an account changes nothing.
  void applyAuthority(std::span<const std::uint8_t> body, EncryptedCredentials keys);
  // Merges the account's table from the service into the stored one and, unless the account
  // keeps the workspace off the standard route, fetches and applies the workspace's authority.
  // One refresh per connection key at a time (callers share its outcome); an unforced call
  // within 30 seconds of the last successful merge returns at once.
  boost::asio::awaitable<void> refreshRoutingAuthority(EncryptedCredentials keys, bool force);
  // Starts refreshRoutingAuthority in the background and returns; its outcome is dropped.
  void scheduleRoutingRefresh(EncryptedCredentials keys, bool force);

  // The private catalogue (core/private/private_catalogue.cpp).
  // Starts the background refresh of one list ("contexts", "projects", "shared-projects") unless
  // one runs or one started less than 15 seconds ago.
  void startCatalogueRefresh(std::string scope, EncryptedCredentials keys);
  // Fetches the list's full listing (private RPC when privacy routing is live, else its saved
  // view) and stores its end-to-end encrypted items as "catalogue:" + scope.
  boost::asio::awaitable<void> refreshPrivateCatalogue(std::string scope, EncryptedCredentials keys);
  // Posts "tamrel.privateCatalogueStatus" for the list, unless the connection changed.
  void postCatalogueStatus(std::string_view scope, const EncryptedCredentials& keys, bool pending,
                           bool changed);
  // The privacy mode the route table gives a list item, or nothing.
  static std::optional<std::string> catalogueItemMode(const boost::json::object& item,
                                                      std::string_view scope,
                                                      const boost::json::object& routes);
  // The items that are end-to-end encrypted both by their own "privacy" and by the route table.
  static boost::json::array privateCatalogueItems(const boost::json::array& items,
                                                  std::string_view scope,
                                                  const boost::json::object& routes);

  // Empty-conversation encryption (core/private/empty_activation.cpp).
  // Asks the service to switch the still-empty, standard conversation `context` to end-to-end
  // encryption at privacy revision `revision` (POST prefix + "contexts/<code>/encrypt-empty"),
  // records the confirmed activation in the routing state and starts its completion. Returns the
  // service's reply, or nothing when the service declines (404, or "requiresTransfer").
  // "Invalid privacy revision." (revision below 1, no session token), "Invalid workspace
  // response.", "Invalid encryption confirmation.".
  boost::asio::awaitable<std::optional<Reply>> activateEmptyEncryption(std::string context,
                                                                       std::int64_t revision,
                                                                       EncryptedCredentials keys);
  // Starts the completion task of the recorded activation of `context` (the privacy PATCH to the
  // workspace runtime over the private RPC), or leaves the one already running; returns at once.
  // The task is in emptyActivationTasks before it runs and leaves it when it ends; only an
  // awaiter of that task learns its outcome.
  void completeEmptyActivation(std::string context, EncryptedCredentials keys);
  // The routing state's "emptyActivations": conversation code -> entry object. Empty when the key
  // is missing or is not an object of objects; errors of reading the routing state pass through.
  boost::json::object emptyActivations(const EncryptedCredentials& keys);
  // True when `answer` confirms a pending activation asked for at `revision`: "mode" "e2ee",
  // "revision" the integer revision + 1, and "activationPending" a Bool (either value).
  static bool activationPending(const boost::json::object& answer, std::int64_t revision);

  // The merged catalogue (core/private/merged_catalogue.cpp).
  // The answer to a GET of "contexts", "projects" or "shared-projects": the standard half
  // fetched over the standard route and filtered by the route table, the private half the last
  // catalogue refresh stored, placeholders for conversations whose encryption is still being
  // activated, and the X-Tamrel-Private-Catalogue headers. `routes`: the route table the router
  // read (an empty object when there was none).
  boost::asio::awaitable<Reply> mergedCatalogue(std::string route, EncryptedCredentials keys,
                                                boost::json::object routes);
  // The items that are standard both by their own "privacy" and by the route table (defined
  // beside privateCatalogueItems).
  static boost::json::array standardCatalogueItems(const boost::json::array& items,
                                                   std::string_view scope,
                                                   const boost::json::object& routes);
  // The identifiers the route table makes private for a list, sorted, each once.
  static std::vector<std::string> privateCatalogueIDs(std::string_view scope,
                                                      const boost::json::object& routes);
  // The "e2ee" invitations whose "expires" (0 when missing or not a number) lies after `now`.
  static boost::json::array currentPrivateInvitations(const boost::json::array& invitations,
                                                      double now);
  // The "standard" invitations whose "id" (empty when missing) is not in `excluding`.
  static boost::json::array standardInvitations(const boost::json::array& invitations,
                                                const std::unordered_set<std::string>& excluding);

  // The private workspace's reads (core/private/).
  // A private item: its body (unframed, inflated), the sealed frame's metadata, and whether it
  // comes from a workspace seen online within the last 120 seconds.
  struct SavedItem {
    Bytes body;
    boost::json::object metadata;
    bool online = false;
  };
  // The saved view of `route`, fetched by its address, opened, checked to be the view asked for
  // and, unless `chunk`, no older than the revision this connection has already accepted.
  boost::asio::awaitable<SavedItem> savedView(std::string route, EncryptedCredentials keys,
                                              bool chunk);
  // The same, appending an uncompressed body to `into` rather than returning it (the item's
  // body is then empty): a saved file's chunks go straight to the file's buffer.
  boost::asio::awaitable<SavedItem> savedView(std::string route, EncryptedCredentials keys,
                                              bool chunk, Bytes* into);
  // A page of a conversation's history ("contexts/<code>/messages" with "limit" and "before"),
  // built from the saved history index and pages.
  boost::asio::awaitable<SavedItem> historyPage(std::string route, EncryptedCredentials keys);
  // A GET of a private route answered from encrypted storage as an ordinary HTTP answer.
  // `headers`: the request's; "Range" is served, and all go on to the private RPC fallback.
  boost::asio::awaitable<Reply> privateResponse(std::string route, EncryptedCredentials keys,
                                                HTTPHeaders headers);
  // The last stage of privateResponse: a saved item as (body, response).
  boost::asio::awaitable<Reply> respondFromSavedItem(SavedItem item, std::string route,
                                                     EncryptedCredentials keys, HTTPHeaders headers);

  // The entry of every request that the encrypted transport hands over: a request for the
  // workspace API (an URL under prefix) and the connection record; the reply bytes and an HTTP
  // response, whatever the status. A PATCH of a conversation's privacy is admitted only while no
  // other privacy change of that conversation runs ("A privacy change is already in progress.");
  // when it ends, however it ends, the requests parked on it are woken.
  boost::asio::awaitable<Reply> data(URLRequest request, EncryptedCredentials keys);
  // Ends the privacy change of a conversation key: forgets it and resumes every request parked
  // on it, in the order they were parked.
  void endPrivacyChange(const std::string& key);

  // The request router (core/routing/request_router.cpp): answers a request locally, through
  // account-auth or an authorised request, over the standard route, from the private workspace or
  // over the private RPC, by a fixed order of rules, then applies the follow-up of the standard
  // and RPC replies (core/routing/reply_followup.cpp).
  boost::asio::awaitable<Reply> performData(URLRequest request, EncryptedCredentials keys);
  // Parks a request on the privacy change of a conversation key until endPrivacyChange.
  void addPrivacyWaiter(Continuation<void> waiter, const std::string& key);

  // Sends an invitation's sealed pair packet through the bootstrap RPC of `pairingID` (the
  // device identifier as a UUID) and polls until the workspace answers, for at most 90 seconds
  // after the posting. Returns the sealed answer unopened. `keys` is the invitation record.
  boost::asio::awaitable<Bytes> completePairing(Bytes invitation, EncryptedCredentials keys,
                                                std::string pairingID);
  // Acknowledges the bootstrap RPC of `pairingID` with a DELETE; every failure is ignored.
  boost::asio::awaitable<void> cancelPairing(EncryptedCredentials keys, std::string pairingID);

 private:
  friend class DirectWorkspaceTransportProbe;  // tests: the per-key tables

  // The refresh body of refreshRoutingAuthority, and the commit of a fresh table into the stored
  // one (core/routing/routing_authority.cpp).
  boost::asio::awaitable<void> runRoutingRefresh(EncryptedCredentials keys, std::string key,
                                                 std::int64_t epoch);
  void commitRouteTable(const boost::json::object& fresh, const EncryptedCredentials& keys,
                        const std::string& key, std::int64_t epoch);

  // The completion task of an empty activation (core/private/empty_activation.cpp); the task
  // table removes it from emptyActivationTasks as it ends.
  boost::asio::awaitable<void> runEmptyActivation(std::string context, EncryptedCredentials keys);

  // What the router keeps of one request for the follow-up of its reply.
  struct RoutedRequest {
    URLRequest request;  // as received, for a run again
    std::string route;
    std::string method;
    Bytes body;
    EncryptedCredentials keys;
  };
  // After a standard-route reply: a GET refused with 403 while its conversation's privacy changes
  // waits for the change and runs again when the conversation is no longer standard; a
  // shared-project POST forces a routing refresh.
  boost::asio::awaitable<Reply> followStandardReply(RoutedRequest routed, Reply reply);
  // After a private-RPC reply of a catalogue-changing request: a completed privacy change is
  // recorded, anything else forces a routing refresh.
  boost::asio::awaitable<Reply> followRPCReply(RoutedRequest routed, bool catalogueChanging,
                                               Reply reply);
  // Records a privacy change that the workspace completed (the reply's {"mode", "revision"}).
  void recordCompletedPrivacyChange(const RoutedRequest& routed, const Bytes& body);

  // The registration task of ensureStandardSigner: a new key certified over the private RPC and
  // stored in the routing state; removes `signerKey` from signerTasks when it ends.
  boost::asio::awaitable<void> registerStandardSigner(EncryptedCredentials keys,
                                                      std::string signerKey,
                                                      std::string authority);

  // The device's X25519 public key, from the record's private key, as standard Base64 (44
  // characters). "Invalid encryption key." when the private key is not Base64; a key of the wrong
  // length fails as the crypto layer reports it.
  static std::string devicePublicKey(const EncryptedCredentials& keys);

  // One exchange to the service host, `path` already checked: connection check, send, connection
  // check, HTTP response of at most maximumReply bytes.
  boost::asio::awaitable<Reply> exchange(std::string path, EncryptedCredentials keys,
                                         std::string token, std::string method,
                                         std::optional<Bytes> body, HTTPHeaders headers,
                                         std::optional<double> timeout);
  // exchange() followed by checkWorkspaceStatus.
  boost::asio::awaitable<Reply> checkedExchange(std::string path, EncryptedCredentials keys,
                                                std::string token, std::string method,
                                                std::optional<Bytes> body, HTTPHeaders headers,
                                                std::optional<double> timeout);

  // Stored state: process memory only, keyed by the connection key of the routing-state store
  // or a key derived from it. Entries are added and removed by the operations that own them.
  std::shared_ptr<URLSession> session;
  SharedTaskTable<std::string, void> enrollment;
  std::unordered_map<std::string, double> refreshAt;
  SharedTaskTable<std::string, void> authorityTasks;
  std::unordered_map<std::string, std::int64_t> privacyEpoch;
  std::unordered_set<std::string> livePrivacy;
  std::unordered_set<std::string> liveScopes;
  std::unordered_set<std::string> catalogueNeedsLive;
  std::unordered_set<std::string> privacyPending;
  std::unordered_map<std::string, std::vector<Continuation<void>>> privacyWaiters;
  SharedTaskTable<std::string, void> catalogueTasks;
  std::unordered_map<std::string, double> catalogueAttempt;
  std::unordered_set<std::string> catalogueComplete;
  std::unordered_set<std::string> catalogueUnavailable;
  std::unordered_map<std::string, std::int64_t> catalogueRevision;
  std::unordered_set<std::string> signerTasks;
  SharedTaskTable<std::string, void> emptyActivationTasks;
};

}  // namespace tamrel
