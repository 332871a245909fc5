// Routing proofs: Ed25519 signatures by which the workspace vouches for standard routes, either
// by its proof authority or by a delegate whose certificate the authority signed. The device's
// own delegate, the standard signer, signs a proof for each shared project it creates over the
// standard route.

#include <exception>
#include <string>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/routing_state_store.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/async/background_work.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

using namespace routing_json;

// Longest Base64 payload text a proof may carry.
constexpr std::size_t maximumPayloadCharacters = 4'096;
// A signer registration is started at most once in this many seconds per connection.
constexpr double signerThrottle = 30;

// proofDomain followed by the payload: the message a proof's signature covers.
Bytes signedMessage(std::span<const std::uint8_t> payload) {
  // Both verifyRoutingProof and standardProof build the signed message here, so a proof verifies
  // only when both sides prepend the same domain bytes to the same payload bytes.
  std::span<const std::uint8_t> domain = DirectWorkspaceTransport::proofDomain();
  Bytes message(domain.begin(), domain.end());
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// The id of a shared project created by `owner` under `requestId`.
std::string sharedProjectID(std::string_view owner, std::string_view requestId) {
  // The first 32 of the 64 hex digits of SHA-256 over "owner:requestId"; owner "42" and request
  // "abc" hash the text "42:abc". followCreation derives shared-project ids the same way, so the
  // two must change together.
  std::string text(owner);
  text += ':';
  text += requestId;
  return sha256Hex(text).substr(0, 32);
}

}  // namespace

boost::json::object DirectWorkspaceTransport::verifyRoutingProof(const boost::json::object& proof,
                                                                 std::string_view authority) {
  // Every failure up to and including the signature check throws this one error; only a wrong JSON
  // shape or version gets its own message.
  const Error invalid = encryptionError("Invalid project routing proof.");
  std::optional<std::string_view> payloadText = stringAt(proof, "payload");
  // The length is checked before decoding, so an oversized payload is refused without being
  // decoded.
  if (!payloadText || characterCount(*payloadText) > maximumPayloadCharacters) throw invalid;
  std::optional<std::vector<std::uint8_t>> payload = base64Decode(*payloadText);
  if (!payload) throw invalid;
  std::optional<std::string_view> signatureText = stringAt(proof, "signature");
  // A missing signature field and undecodable Base64 both become nullopt and fail alike.
  std::optional<std::vector<std::uint8_t>> signature =
      signatureText ? base64Decode(*signatureText) : std::nullopt;
  if (!signature) throw invalid;
  std::optional<std::vector<std::uint8_t>> key = base64Decode(authority);
  // The authority is Base64 text of a raw Ed25519 public key; any decoded length but
  // ed25519KeySize is refused before fromRaw is called.
  if (!key || key->size() != crypto::ed25519KeySize) throw invalid;
  crypto::Ed25519PublicKey signer = crypto::Ed25519PublicKey::fromRaw(*key);
  // The signature covers the decoded payload bytes, not a re-encoding of the JSON, so the payload
  // is parsed only after it has verified.
  if (!signer.isValidSignature(*signature, signedMessage(*payload))) throw invalid;

  boost::json::value parsed = json::parse(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  boost::json::object* object = parsed.if_object();
  if (!object) throw encryptionError("Invalid workspace response.");
  auto version = object->find("version");
  // Only version 1 passes; a missing field fails too.
  if (version == object->end() || json::asInt64(version->value()) != 1)
    throw encryptionError("Invalid routing version.");
  // The whole verified payload is returned; callers read kind, owner, id or public from it.
  return std::move(*object);
}

std::string DirectWorkspaceTransport::verifiedProjectRoute(const boost::json::object& proof,
                                                           std::string_view authority) {
  boost::json::object payload;
  // With a certificate the proof is checked in two steps, the certificate against the authority
  // and then the proof against the delegate's key; without one the authority must have signed the
  // proof itself.
  if (const boost::json::object* certificate = objectAt(proof, "certificate")) {
    // Signed by a delegate: the authority certifies the delegate's key and its owner, and the
    // project's id must derive from that owner and the creating request.
    boost::json::object delegate = verifyRoutingProof(*certificate, authority);
    std::optional<std::string_view> owner = stringAt(delegate, "owner");
    std::optional<std::string_view> key = stringAt(delegate, "public");
    if (delegate.empty() || stringAt(delegate, "kind") != "delegate" || !owner ||
        !consistsOf(*owner, 1, 24, "0123456789") || !key)
      throw encryptionError("Invalid project creator.");
    // The delegate's "public" text is the authority for this second check, so it too must decode
    // to a key of ed25519KeySize.
    payload = verifyRoutingProof(proof, *key);

    const Error identity = encryptionError("Invalid project identity.");
    if (stringAt(payload, "owner") != *owner) throw identity;
    std::optional<std::string_view> requestId = stringAt(payload, "requestId");
    std::optional<UUID> uuid = requestId ? UUID::parse(*requestId) : std::nullopt;
    // An upper-case spelling of the same UUID is refused, so each request has exactly one text
    // that is hashed into the id.
    if (!uuid || uuid->lowercaseString() != *requestId) throw identity;
    // Recomputing the id means a delegate can vouch only for ids derived from its own certified
    // owner.
    if (stringAt(payload, "id") != sharedProjectID(*owner, *requestId)) throw identity;
  } else {
    payload = verifyRoutingProof(proof, authority);
  }

  std::optional<std::string_view> id = stringAt(payload, "id");
  // Both forms end here: a shared, standard project with an id of exactly 32 lower-case hex
  // digits.
  if (stringAt(payload, "kind") != "shared" || stringAt(payload, "mode") != "standard" || !id ||
      !consistsOf(*id, 32, 32, "0123456789abcdef"))
    throw encryptionError("Invalid project route.");
  return std::string(*id);
}

void DirectWorkspaceTransport::ensureStandardSigner(const boost::json::object& authority,
                                                    const EncryptedCredentials& keys) {
  auto allowed = authority.find("tamrelAllowed");
  // A missing "tamrelAllowed" counts as allowed; only an explicit false stops registration.
  if (allowed != authority.end() && json::asBool(allowed->value()) == false) return;
  std::optional<std::string_view> proofAuthority = stringAt(authority, "proofAuthority");
  if (!proofAuthority) return;

  try {
    if (loadRoutingState(keys).contains("standardSigner")) return;
  } catch (const std::exception&) {
    // An unreadable state counts as one without a signer.
  }

  // The ":signer" suffix keeps this key apart from the routing-state key in signerTasks and
  // refreshAt.
  std::string signerKey = routingStateKey(keys) + ":signer";
  // A registration already running blocks a second one; the task removes this key when it ends.
  if (signerTasks.contains(signerKey)) return;
  double now = clock::now();
  auto last = refreshAt.find(signerKey);
  // With no earlier attempt the last time counts as 0. Last attempt at 1000: at 1025 the gap is
  // 25, not above 30, so nothing starts; at 1031 it proceeds.
  if (now - (last == refreshAt.end() ? 0 : last->second) <= signerThrottle) return;

  // Both marks are set before spawning, so a call that comes before the task runs returns at the
  // checks above.
  refreshAt[signerKey] = now;
  signerTasks.insert(signerKey);
  spawn(background("standard signer registration",
                   [this, keys, signerKey, proof = std::string(*proofAuthority)]() {
                     return registerStandardSigner(keys, signerKey, proof);
                   }));
}

boost::asio::awaitable<void> DirectWorkspaceTransport::registerStandardSigner(
    EncryptedCredentials keys, std::string signerKey, std::string authority) {
  try {
    // Each attempt makes a fresh key; only its public half is sent.
    crypto::Ed25519PrivateKey signer = crypto::Ed25519PrivateKey::generate();
    std::string publicKey = base64Encode(signer.publicKey().rawRepresentation());
    std::string request = json::write(boost::json::object{{"public", publicKey}});
    HTTPHeaders headers;
    Reply reply =
        co_await rpcRequest(std::string(prefix) + "auth/standard-signer", "POST",
                            Bytes(request.begin(), request.end()), headers, keys, 90, false);
    // A non-2xx status throws into the catch below, so nothing is stored.
    checkWorkspaceStatus(reply.second);
    boost::json::value parsed = json::parse(
        std::string_view(reinterpret_cast<const char*>(reply.first.data()), reply.first.size()));
    const boost::json::object* certificate = parsed.if_object();
    if (!certificate) throw encryptionError("Invalid workspace response.");

    // The certificate must be for this account, this device and the key just made.
    boost::json::object issued = verifyRoutingProof(*certificate, authority);
    std::optional<std::string_view> owner = stringAt(issued, "owner");
    // Without an account ID the certificate must carry no owner at all; with one, the owner must
    // equal it.
    bool sameOwner = keys.accountID ? owner == std::string_view(*keys.accountID) : !owner;
    if (stringAt(issued, "kind") != "delegate" || !sameOwner ||
        stringAt(issued, "device") != std::string_view(keys.device) ||
        stringAt(issued, "public") != std::string_view(publicKey))
      throw encryptionError("Routing signer changed.");

    // The seed is stored with the certificate as received and the authority it was checked
    // against; standardProof later refuses this signer when that authority differs from the route
    // table's.
    crypto::SecureBytes seed = signer.rawRepresentation();
    // The state is loaded again after the request, so keys that others saved meanwhile are kept; a
    // changed connection makes saveRoutingState throw, and the catch swallows it.
    RoutingState state = loadRoutingState(keys);
    state["standardSigner"] = boost::json::object{
        {"private", base64Encode(std::span<const std::uint8_t>(seed.data(), seed.size()))},
        {"certificate", *certificate},
        {"authority", authority}};
    saveRoutingState(state, keys);
  } catch (...) {
    // Nothing is stored and nobody is told; the next attempt may start after the throttle.
  }
  // This runs on success and on failure alike, since the catch does not rethrow; refreshAt keeps
  // the start time, so the throttle still applies.
  signerTasks.erase(signerKey);
}

// Returns nothing rather than throwing when the signer, seed, certificate, account, request id or
// matching authority is missing; the request then goes out without a proof.
std::optional<boost::json::object> DirectWorkspaceTransport::standardProof(
    const boost::json::object& body, const EncryptedCredentials& keys,
    const boost::json::object& state) {
  const boost::json::object* signer = objectAt(state, "standardSigner");
  if (!signer) return std::nullopt;
  std::optional<std::string_view> privateText = stringAt(*signer, "private");
  std::optional<std::vector<std::uint8_t>> seed =
      privateText ? base64Decode(*privateText) : std::nullopt;
  const boost::json::object* certificate = objectAt(*signer, "certificate");
  if (!seed || !certificate) return std::nullopt;

  std::optional<std::string_view> requestId = stringAt(body, "requestId");
  if (!keys.accountID || !requestId) return std::nullopt;
  // A signer certified under another authority than the table's proves nothing now.
  const boost::json::object* routes = objectAt(state, "routes");
  std::optional<std::string_view> current =
      routes ? stringAt(*routes, "proofAuthority") : std::nullopt;
  // A missing route table, or an authority that differs from the one recorded with the signer,
  // gives no proof.
  if (stringAt(*signer, "authority") != current) return std::nullopt;

  const std::string& owner = *keys.accountID;
  // These fields are what verifiedProjectRoute checks: version 1, kind shared, mode standard, and
  // an id derived from owner and requestId.
  boost::json::object payload{{"version", 1},       {"kind", "shared"},
                              {"mode", "standard"}, {"id", sharedProjectID(owner, *requestId)},
                              {"owner", owner},     {"requestId", *requestId}};
  // Sorted keys fix the byte order, and the same bytes go out as Base64, so the verifier checks
  // exactly what was signed.
  std::string payloadText = json::write(payload, {.sortedKeys = true});
  std::span<const std::uint8_t> payloadBytes(
      reinterpret_cast<const std::uint8_t*>(payloadText.data()), payloadText.size());

  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::fromSeed(*seed);
  // The decoded seed is wiped right after the key is built from it.
  crypto::cleanse(seed->data(), seed->size());
  Bytes signature = key.sign(signedMessage(payloadBytes));
  // The certificate lets a verifier take the delegate branch of verifiedProjectRoute.
  return boost::json::object{{"payload", base64Encode(payloadBytes)},
                             {"signature", base64Encode(signature)},
                             {"certificate", *certificate}};
}

}  // namespace tamrel
