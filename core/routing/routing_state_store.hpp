#pragma once
// The thin layer between the direct transport and the shared keychain: the connection record,
// the guard against a record that another process replaced meanwhile, and the per-account
// routing state. Every read goes to the keychain and every writer loads, changes and saves the
// whole object, so processes that share the keychain see each other's last save. Only the
// decoding of the bytes read is spared when they are the bytes decoded last (last_decoded.hpp).
//
// Every operation is synchronous and never suspends, so a caller on the transport's actor can
// load, change and save a routing state without other work running in between.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/client/encrypted_credentials.hpp"

namespace tamrel {

struct HTTPResponse;

// The per-account routing state: one JSON object per device and account (session token and
// expiry, pending enrollment token, route table, standard signer, the private workspace's
// bookkeeping). Every key that a writer does not touch is saved back as it was read.
using RoutingState = boost::json::object;

// The stored connection record. No item: encryptionError "Sign in first."; a keychain or
// decoding failure is thrown as it comes.
EncryptedCredentials loadConnection();

// Throws CancellationError when the stored record's device, token, private key or account
// differ from `keys` (other fields may change freely); failures of loadConnection pass through.
void ensureConnectionUnchanged(const EncryptedCredentials& keys);

// "direct-workspace-v1:" + device + ":" + (accountID, or "pending" without one): the keychain
// item of the routing state, and the key of the transport's per-key tables.
std::string routingStateKey(const EncryptedCredentials& keys);

// The routing state of `keys`' connection key, normalised (a conversation whose encryption was
// activated while empty reads as "e2ee" in "routes"."contexts"). No item, or an item that is
// JSON but not an object: the empty object. Keychain and parse failures are thrown.
RoutingState loadRoutingState(const EncryptedCredentials& keys);
// The same state, shared and unchangeable, for a caller that only looks at it: no copy is made.
std::shared_ptr<const RoutingState> readRoutingState(const EncryptedCredentials& keys);

// Checks the connection is unchanged (CancellationError, nothing written), then replaces the
// routing-state item of `keys` whole.
void saveRoutingState(const RoutingState& state, const EncryptedCredentials& keys);

// The 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view text);

// Passes any 2xx status. 503: "The service is temporarily unavailable. Please try again
// shortly."; any other: "The workspace request could not complete (<status>).".
void checkWorkspaceStatus(const HTTPResponse& response);
void checkWorkspaceStatus(int statusCode);

}  // namespace tamrel
