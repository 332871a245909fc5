// The direct session token: enrolled once per device and account, renewed while still valid,
// shared by concurrent callers through one task per connection key; and revocation of a device.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

// A token is renewed once less than this is left of it.
constexpr double renewalMargin = 86'400;
// A grant may run for less than this (31 days).
constexpr double longestGrant = 2'678'400;

constexpr std::string_view mismatch = "Enrollment did not match this account.";

std::optional<double> numberAt(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return json::asNumber(found->value());
}

std::optional<std::string_view> stringAt(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return json::asString(found->value());
}

Bytes jsonBody(const boost::json::object& object) {
  std::string text = json::write(object);
  return Bytes(text.begin(), text.end());
}

HTTPHeaders jsonContentType() {
  HTTPHeaders headers;
  headers.set("Content-Type", "application/json");
  return headers;
}

// Checks a renewal or enrollment reply as a grant for `keys` and returns its expiry.
double checkGrant(const Bytes& reply, const EncryptedCredentials& keys) {
  boost::json::value parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  const boost::json::object* grant = json::asObject(parsed);
  if (!grant) throw encryptionError("Invalid workspace response.");

  if (stringAt(*grant, "origin") != built_in::serviceOrigin) throw encryptionError(mismatch);
  std::optional<std::string_view> owner = stringAt(*grant, "owner");
  if (keys.accountID ? owner != std::string_view(*keys.accountID) : owner.has_value())
    throw encryptionError(mismatch);
  if (stringAt(*grant, "device") != std::string_view(keys.device)) throw encryptionError(mismatch);
  auto rpc = grant->find("rpc");
  if (rpc == grant->end() || json::asBool(rpc->value()) != true) throw encryptionError(mismatch);
  // Each bound reads the clock afresh.
  std::optional<double> expires = numberAt(*grant, "expires");
  if (!expires || !(*expires > clock::now())) throw encryptionError(mismatch);
  if (!(*expires < clock::now() + longestGrant)) throw encryptionError(mismatch);
  return *expires;
}

// Stores `token` with the grant's expiry into the state as it is now, so that what other
// operations saved during the network wait is kept.
void storeGrant(const std::string& token, double expires, const EncryptedCredentials& keys) {
  RoutingState state = loadRoutingState(keys);
  state["token"] = token;
  state["expires"] = expires;
  state.erase("pendingToken");
  saveRoutingState(state, keys);
}

bool isEnrolledDeviceIdentifier(std::string_view device) {
  if (device.size() != 32) return false;
  for (char c : device)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

boost::asio::awaitable<void> DirectWorkspaceTransport::ensureEnrollment(EncryptedCredentials keys) {
  std::string key = routingStateKey(keys);
  // A running attempt is joined whatever the stored expiry says.
  if (std::optional<Task<void>> running = enrollment.find(key)) {
    co_await running->value();
    co_return;
  }
  std::optional<double> expires = numberAt(*readRoutingState(keys), "expires");
  if (expires && *expires > clock::now() + renewalMargin) co_return;

  // From the look-up to here nothing has suspended, so no second task can start for the key.
  // The table drops the entry when the task ends, before any caller resumes.
  Task<void> task = enrollment.start(key, [this, keys] { return enroll(keys); });
  co_await task.value();
}

boost::asio::awaitable<void> DirectWorkspaceTransport::enroll(EncryptedCredentials keys) {
  RoutingState state = loadRoutingState(keys);
  double expiry = numberAt(state, "expires").value_or(0);
  double now = clock::now();
  std::optional<std::string_view> current = stringAt(state, "token");

  if (now < expiry && current) {
    // Renewal: the same token, a later expiry.
    std::string token(*current);
    Reply reply = co_await authorizedRequest("/v1/auth/renew", keys, token, "POST",
                                             jsonBody({}), jsonContentType(), std::nullopt);
    checkWorkspaceStatus(reply.second);
    storeGrant(token, checkGrant(reply.first, keys), keys);
    co_return;
  }

  // Enrollment: a pending token saved before anything is sent, and reused by every attempt until
  // one succeeds, so a retry sends the same digest.
  std::string pending;
  if (std::optional<std::string_view> saved = stringAt(state, "pendingToken")) {
    pending = std::string(*saved);
  } else {
    crypto::X25519PrivateKey fresh = crypto::X25519PrivateKey::generate();
    pending = base64URLEncode(fresh.rawRepresentation());
  }
  state["pendingToken"] = pending;
  saveRoutingState(state, keys);

  boost::json::object body;
  body["digest"] = sha256Hex(pending);
  Reply reply = co_await accountAuthRequest("enroll", "POST", jsonBody(body), keys);
  checkWorkspaceStatus(reply.second);
  storeGrant(pending, checkGrant(reply.first, keys), keys);
}

boost::asio::awaitable<void> DirectWorkspaceTransport::revokeDevice(std::string device,
                                                                     EncryptedCredentials keys) {
  if (!isEnrolledDeviceIdentifier(device)) throw encryptionError("Invalid device.");
  RoutingState state = loadRoutingState(keys);
  std::optional<std::string_view> token = stringAt(state, "token");
  if (!token) co_return;

  boost::json::object body;
  body["device"] = device;
  Reply reply = co_await authorizedRequest("/v1/auth/revoke", keys, std::string(*token), "POST",
                                           jsonBody(body), jsonContentType(), std::nullopt);
  checkWorkspaceStatus(reply.second);
}

}  // namespace tamrel
