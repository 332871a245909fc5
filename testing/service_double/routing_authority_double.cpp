/*
 * Implements the routing authority double around one Ed25519 key per instance, which signs the
 * proof domain label, a NUL byte and then the payload, and returns the payload and signature in
 * Base64. projectRouteProof and delegatedProjectRouteProof build JSON payloads and sign them. The
 * delegated form signs with a freshly generated delegate key and attaches a certificate for that
 * key, signed by the authority. answer serves the signer and state routes, checking the path, the
 * method, the knobs, the device and the posted key before it signs a certificate. stateReply
 * builds the account-auth "state" reply from accountRoutes.
 */
#include "testing/service_double/routing_authority_double.hpp"

#include "core/client/built_in.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace tamrel {

namespace {

std::string_view apiPath = "/api/mobile/v1/auth/standard-signer";
std::string_view statePath = "/api/mobile/v1/auth/state";

}  // namespace

// Each instance generates its own key, so proofAuthority() differs between doubles and proofs
// cannot be carried from one double to another.
RoutingAuthorityDouble::RoutingAuthorityDouble() : key_(crypto::Ed25519PrivateKey::generate()) {}

std::string RoutingAuthorityDouble::proofAuthority() const {
  return base64Encode(key_.publicKey().rawRepresentation());
}

boost::json::object RoutingAuthorityDouble::sign(std::string_view payload) const {
  return sign(payload, key_);
}

boost::json::object RoutingAuthorityDouble::sign(std::string_view payload,
                                                 const crypto::Ed25519PrivateKey& signer) {
  // The signed bytes are the label, a NUL separator and then the payload text. Only the payload
  // goes into the returned "payload" field, so a verifier must put the label and separator back in
  // front of it.
  std::string message(built_in::proofDomainLabel);
  message.push_back('\0');
  message += payload;
  crypto::Bytes signature = signer.sign(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return boost::json::object{{"payload", base64Encode(payload)},
                             {"signature", base64Encode(signature)}};
}

boost::json::object RoutingAuthorityDouble::projectRouteProof(
    std::string_view sharedProject) const {
  boost::json::object payload{
      {"version", 1}, {"kind", "shared"}, {"mode", "standard"}, {"id", sharedProject}};
  return sign(json::write(payload));
}

boost::json::object RoutingAuthorityDouble::delegatedProjectRouteProof(
    std::string_view owner, std::string_view requestId) const {
  // A new delegate key is made on every call. The proof is signed by that delegate, and the
  // certificate that names the delegate's public key and owner is signed by the authority, which
  // gives a two-link chain.
  crypto::Ed25519PrivateKey delegate = crypto::Ed25519PrivateKey::generate();
  boost::json::object certificate{
      {"version", 1},
      {"kind", "delegate"},
      {"owner", owner},
      {"device", "service"},
      {"public", base64Encode(delegate.publicKey().rawRepresentation())}};
  // The project id is the first 32 hex digits of SHA-256 over "owner:requestId". The same owner
  // and requestId therefore always give the same id; for example, "alice" and "r1" hash
  // "alice:r1".
  std::string identity = std::string(owner) + ":" + std::string(requestId);
  std::string id =
      hexEncode(crypto::sha256(crypto::ByteView(
                    reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size())))
          .substr(0, 32);
  boost::json::object payload{{"version", 1}, {"kind", "shared"}, {"mode", "standard"},
                              {"id", id},     {"owner", owner},   {"requestId", requestId}};
  // The static overload signs the proof with the delegate key. The certificate is signed with the
  // authority's key and added next to "payload" and "signature".
  boost::json::object proof = sign(json::write(payload), delegate);
  proof["certificate"] = sign(json::write(certificate));
  return proof;
}

std::optional<RuntimeResponse> RoutingAuthorityDouble::answer(const RuntimeRequest& request,
                                                              const ServiceDevice* device) {
  // The state route is served only while a document is set. Without one, the path fails the
  // apiPath check below and yields nullopt. Every hit counts toward authorityRequests, wrong
  // methods included.
  if (request.path == statePath && authorityDocument) {
    ++authorityRequests;
    if (request.method != "GET")
      return RuntimeResponse::withJSON(405, boost::json::object{{"error", "Method"}});
    return RuntimeResponse::withJSON(authorityStatus, *authorityDocument);
  }
  // Any other path returns nullopt so that the caller can try its next handler.
  if (request.path != apiPath) return std::nullopt;
  if (request.method != "POST")
    return RuntimeResponse::withJSON(405, boost::json::object{{"error", "Method"}});
  // The checks run in order: method, then the signerStatus knob, then the device. A refused signer
  // therefore answers even for an unknown device.
  if (signerStatus)
    return RuntimeResponse::withJSON(*signerStatus, boost::json::object{{"error", "Refused"}});
  if (!device)
    return RuntimeResponse::withJSON(401, boost::json::object{{"error", "Unknown device"}});

  // A body that does not parse, is not an object of strings or lacks "public" leaves publicKey
  // empty, which ends in the 400 below. Parse errors are swallowed here.
  std::optional<std::string> publicKey;
  try {
    boost::json::value body = json::parse(request.body);
    if (auto fields = json::asStringObject(body); fields && fields->contains("public"))
      publicKey = fields->at("public");
  } catch (const Error&) {
  }
  std::optional<std::vector<std::uint8_t>> raw =
      publicKey ? base64Decode(*publicKey) : std::nullopt;
  // The key must be Base64 that decodes to exactly 32 bytes. Anything else, including a missing
  // key, answers 400.
  if (!raw || raw->size() != 32)
    return RuntimeResponse::withJSON(400, boost::json::object{{"error", "Bad key"}});

  // The certificate carries the key text exactly as posted, not re-encoded. "owner" is added only
  // when the device has an account.
  boost::json::object certificate{
      {"version", 1}, {"kind", "delegate"}, {"device", device->device}, {"public", *publicKey}};
  if (device->accountID) certificate["owner"] = *device->accountID;
  // certificateEdit runs after every field is set and before signing, so the signature covers the
  // edited payload.
  if (certificateEdit) certificateEdit(certificate);
  // Only registrations that reach signing are recorded; refused or malformed ones are not.
  registrations.push_back(*publicKey);
  return RuntimeResponse::withJSON(200, sign(json::write(certificate)));
}

std::optional<boost::json::object> RoutingAuthorityDouble::stateReply(
    const ServiceDevice& device) const {
  // Without accountRoutes, ServiceDouble::accountAuth falls through to its scripted actions, or to
  // 404 "Unknown action".
  if (!accountRoutes) return std::nullopt;
  // A device without an account reports an empty string as its uid.
  boost::json::object reply{
      {"account", boost::json::object{{"uid", device.accountID.value_or("")}}},
      {"device", device.device},
      {"standardRoutes", *accountRoutes}};
  if (stateEdit) stateEdit(reply);
  return reply;
}

}  // namespace tamrel
