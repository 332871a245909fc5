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
//   core/client/direct_entry.cpp                 the entry of the encrypted transport's requests
//   core/routing/..., core/private/...           the router and the private workspace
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

#include "core/client/built_in.hpp"
#include "core/client/encrypted_credentials.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/shared_task_table.hpp"
#include "platform/net/url_request.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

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

  // Returns while the stored session token is good for more than a day; otherwise runs (or
  // joins) the one enrollment task of the connection key and returns or throws its outcome.
  boost::asio::awaitable<void> ensureEnrollment(EncryptedCredentials keys);
  // One renewal (token still valid) or enrollment (none, or expired) attempt.
  boost::asio::awaitable<void> enroll(EncryptedCredentials keys);
  // Asks the service to revoke `device` (32 lower-case hex digits, else "Invalid device.").
  // Without a stored token it returns without sending anything.
  boost::asio::awaitable<void> revokeDevice(std::string device, EncryptedCredentials keys);

  // The entry of every request that the encrypted transport hands over: a request for the
  // workspace API (an URL under prefix) and the connection record; the reply bytes and an HTTP
  // response, whatever the status.
  boost::asio::awaitable<Reply> data(URLRequest request, EncryptedCredentials keys);

  // Sends an invitation's sealed pair packet through the bootstrap RPC of `pairingID` (the
  // device identifier as a UUID) and polls until the workspace answers, for at most 90 seconds
  // after the posting. Returns the sealed answer unopened. `keys` is the invitation record.
  boost::asio::awaitable<Bytes> completePairing(Bytes invitation, EncryptedCredentials keys,
                                                std::string pairingID);
  // Acknowledges the bootstrap RPC of `pairingID` with a DELETE; every failure is ignored.
  boost::asio::awaitable<void> cancelPairing(EncryptedCredentials keys, std::string pairingID);

 private:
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
