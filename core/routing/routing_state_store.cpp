/*
 * Reads and writes the connection record and the per-device, per-account routing state in the
 * encrypted keychain, and adds small SHA-256 and HTTP-status helpers. readRoutingState decodes
 * through one static LastDecoded cache and folds "emptyActivations" into the route table.
 * loadRoutingState copies that result for callers that will change it. saveRoutingState first
 * compares the stored connection with the caller's keys and only then overwrites the whole item,
 * so a caller must load, change and save in one run.
 */
#include "core/routing/routing_state_store.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/client/encrypted_keychain.hpp"
#include "core/client/last_decoded.hpp"
#include "core/model/coding.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url_request.hpp"

namespace tamrel {

namespace {

// The stored connection record as shared by every reader of the same bytes.
std::shared_ptr<const EncryptedCredentials> storedConnection() {
  // The record is read from the keychain on every call; no item throws "Sign in first.".
  std::optional<std::vector<std::uint8_t>> stored = EncryptedKeychain::load(keychain_item::connection);
  if (!stored) throw encryptionError("Sign in first.");
  return EncryptedCredentials::sharedStored(std::move(*stored));
}

}  // namespace

// Copies the shared record, so the caller may change its copy without touching what other readers
// hold.
EncryptedCredentials loadConnection() { return *storedConnection(); }

void ensureConnectionUnchanged(const EncryptedCredentials& keys) {
  const std::shared_ptr<const EncryptedCredentials> stored = storedConnection();
  // Only the fields that make the identity: a record that gained `enrolled` or a new relay
  // address is the same connection.
  if (stored->device != keys.device || stored->token != keys.token ||
      stored->privateKey != keys.privateKey || stored->accountID != keys.accountID) {
    throw CancellationError();
  }
}

std::string routingStateKey(const EncryptedCredentials& keys) {
  // Both device and accountID go into the key, so each account on a device has its own routing
  // state and its own entries in the transport's per-key tables.
  return keychain_item::routingState(keys.device, keys.accountID);
}

namespace {

// Makes every conversation recorded in "emptyActivations" read as end-to-end encrypted in the
// route table, whatever the table held. Needs both an object of objects under
// "emptyActivations" and an object under "routes"; otherwise the state stays as it is.
void normaliseEmptyActivations(RoutingState& state) {
  const boost::json::object* activations = nullptr;
  if (auto found = state.find("emptyActivations"); found != state.end())
    activations = json::asObject(found->value());
  if (!activations) return;
  // One entry that is not an object leaves the whole state unchanged, not just that entry.
  for (const auto& entry : *activations)
    if (!entry.value().is_object()) return;
  auto routesEntry = state.find("routes");
  if (routesEntry == state.end() || !routesEntry->value().is_object()) return;
  boost::json::object& routes = routesEntry->value().get_object();

  boost::json::object contexts;
  if (auto found = routes.find("contexts"); found != routes.end()) {
    // Existing contexts are kept only when asStringObject accepts them; otherwise the table starts
    // empty. Example: activations {"c1":{}} with contexts {"c2":"standard","c1":"standard"} give
    // {"c2":"standard","c1":"e2ee"}.
    if (json::asStringObject(found->value())) contexts = found->value().get_object();
  }
  for (const auto& entry : *activations) contexts[entry.key()] = "e2ee";
  routes["contexts"] = std::move(contexts);
}

}  // namespace

std::shared_ptr<const RoutingState> readRoutingState(const EncryptedCredentials& keys) {
  // One cache is shared by every key and every call, so reading another account's state replaces
  // what it holds.
  static LastDecoded<RoutingState> decoded;
  // Every missing item returns this same empty object, with no allocation per call.
  static const auto empty = std::make_shared<const RoutingState>();
  std::optional<std::vector<std::uint8_t>> stored = EncryptedKeychain::load(routingStateKey(keys));
  if (!stored) return empty;
  return decoded(std::move(*stored), [](std::string_view text) {
    boost::json::value parsed = json::parse(text);
    // JSON that is not an object reads as an empty state; a parse error is thrown as it comes.
    if (!parsed.is_object()) return RoutingState();
    RoutingState state = std::move(parsed.get_object());
    if (state.empty()) return state;
    normaliseEmptyActivations(state);
    return state;
  });
}

RoutingState loadRoutingState(const EncryptedCredentials& keys) { return *readRoutingState(keys); }

void saveRoutingState(const RoutingState& state, const EncryptedCredentials& keys) {
  // The check comes before the write, so nothing is written for a connection that was replaced.
  ensureConnectionUnchanged(keys);
  // The whole object is written, so keys the caller did not touch are saved back as they were
  // loaded.
  std::string text = json::write(state);
  EncryptedKeychain::save(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      routingStateKey(keys));
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  return hexEncode(crypto::sha256(bytes));
}

std::string sha256Hex(std::string_view text) {
  return sha256Hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void checkWorkspaceStatus(int statusCode) {
  // Both ends are included: 204 passes, while 300 throws with "(300)" in the message.
  if (statusCode >= 200 && statusCode <= 299) return;
  if (statusCode == 503)
    throw encryptionError("The service is temporarily unavailable. Please try again shortly.");
  throw encryptionError("The workspace request could not complete (" + std::to_string(statusCode) +
                        ").");
}

void checkWorkspaceStatus(const HTTPResponse& response) { checkWorkspaceStatus(response.statusCode); }

}  // namespace tamrel
