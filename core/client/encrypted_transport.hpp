#pragma once
// The process's single entry for requests to the workspace through the maker's service. Each
// request waits for a place at the relay gate, reads the connection record (completing a pending
// invitation first), goes through the direct transport, and is logged once. The transport also
// holds the host app's connection operations: owner pairing, invitations, provisioning, account
// requests, enrolment marking and reset.
//
// An actor on the process's event loop. Every await lets other calls in; a reset raises
// `generation`, and work that started under an older generation fails with CancellationError
// when it next checks. Its operations are defined across files by area:
//   core/client/encrypted_transport.cpp   construction, credentials, requests, the log line
//   core/client/invitation_pairing.cpp    invitation links and their completion
//   core/client/owner_pairing.cpp         owner pairing, provisioning, account requests, reset

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encrypted_credentials.hpp"
#include "core/client/relay_request_gate.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/net/url_request.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

class EncryptedTransport {
 public:
  using Reply = std::pair<Bytes, HTTPResponse>;

  // Requests granted at once by the transport's gate.
  static constexpr int requestLimit = 6;

  // The process's instance, made on first use with the production session and
  // DirectWorkspaceTransport::shared().
  static EncryptedTransport& shared();

  // `session` is the plain HTTPS session of owner pairing (none: makeSession()); `direct` the
  // direct transport requests go through (none: DirectWorkspaceTransport::shared()). Tests pass
  // both with their connect-to and CA seams.
  explicit EncryptedTransport(std::shared_ptr<URLSession> session = nullptr,
                              DirectWorkspaceTransport* direct = nullptr);
  EncryptedTransport(const EncryptedTransport&) = delete;
  EncryptedTransport& operator=(const EncryptedTransport&) = delete;

  // The owner-pairing session's settings: request time-out 25 s, resource time-out 180 s, 8
  // connections per host, redirects never followed (the redirect answer is the result), no
  // cookies and no cache.
  static URLSessionConfiguration sessionConfiguration();
  // The owner-pairing session on the process's event loop.
  static std::shared_ptr<URLSession> makeSession();

  // The stored connection record, or none. Keychain and decoding failures are thrown.
  std::optional<EncryptedCredentials> storedCredentials();
  // The connection record to send with: joins the running invitation completion, or starts one
  // for a stored record that still holds an invitation's `psk`. "Sign in to Tamrel first." when
  // nothing is stored.
  boost::asio::awaitable<EncryptedCredentials> credentials();

  // Forgets the connection: raises the generation, cancels the invitation completion, and
  // deletes the connection's keychain items. Never fails.
  void reset();
  // Pairs the owner's device through the workspace host and stores the record it returns.
  boost::asio::awaitable<EncryptedCredentials> pairOwner();
  // Checks an invitation link, stores it as the connection record with a fresh key pair, and
  // completes it.
  boost::asio::awaitable<void> acceptInvitation(std::string link);
  // Completes the invitation of a stored record holding `psk`; stores and returns the final
  // record.
  boost::asio::awaitable<EncryptedCredentials> completeInvitation(EncryptedCredentials record);

  // One request through the gate and the direct transport, logged once.
  boost::asio::awaitable<Reply> data(URLRequest request);
  // One request through the direct transport with the current connection record.
  boost::asio::awaitable<Reply> send(URLRequest request);

  // Makes a device record when none is stored, then asks for the account state ("state") or,
  // before enrolment, prepares an account for the device ("prepare" with the label).
  boost::asio::awaitable<Bytes> provision(std::string label);
  // One account request (the workspace's "auth/" + action) through data(); returns the body of a
  // 2xx answer. `action` must be lower-case letters, digits and "-" (else the URL error badURL).
  boost::asio::awaitable<Bytes> accountRequest(std::string action, std::string method,
                                               std::optional<boost::json::object> json);
  // Records that the device is enrolled in `accountID`.
  void markEnrolled(std::string accountID);

  // Observers, for tests and diagnostics.
  std::int64_t currentGeneration() const { return generation; }
  bool isPairing() const { return pairing.has_value(); }
  RelayRequestGate& gate() { return requestGate; }

 private:
  // Starts the completion of `record` as the registered pairing task (so that concurrent
  // credentials() calls join it), awaits it, and unregisters it unless another replaced it.
  boost::asio::awaitable<EncryptedCredentials> runPairing(EncryptedCredentials record);
  // The two requests of owner pairing with the pending key, and the record they store.
  boost::asio::awaitable<EncryptedCredentials> ownerExchange(std::int64_t gen,
                                                             crypto::X25519PrivateKey pending);
  // Writes the request's log line.
  static void logCompletion(bool completed, double start);

  std::shared_ptr<URLSession> session;
  std::optional<Task<EncryptedCredentials>> pairing;
  std::optional<UUID> pairingID;
  std::int64_t generation = 0;
  RelayRequestGate requestGate{requestLimit};
  DirectWorkspaceTransport* direct;
};

}  // namespace tamrel
