/*
 * Serves the standard route on a TLS test server: an admission endpoint that records announced
 * requests, a release endpoint that counts releases, and a prefix handler for the mobile API.
 * install() binds handlers that authenticate each request and reach the double only through a weak
 * pointer. serve() checks each non-GET request against a recorded admission. It then answers from
 * the `answer` knob, the built-in creations and listings, or leaves the request to the fallback.
 * Passing requests go to exchanges; refused ones go to refusals and get a 403.
 */
#include "testing/service_double/standard_routes_double.hpp"

#include <string_view>

#include "core/client/built_in.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/routing_authority_double.hpp"

namespace tamrel {

namespace {

constexpr std::string_view standardApiPrefix = "/api/mobile/v1/";

// A view over the text's bytes without copying, valid only while the text lives.
crypto::ByteView standardBytesOf(std::string_view text) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The 64-character hex form that admissions announce as bodySHA256 and that derived ids are cut
// from.
std::string sha256Hex(std::string_view text) {
  return hexEncode(crypto::sha256(standardBytesOf(text)));
}

ServerResponse jsonReply(unsigned status, const boost::json::value& body) {
  ServerResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = json::write(body);
  return response;
}

ServerResponse refusal(unsigned status, std::string_view message) {
  return jsonReply(status, boost::json::object{{"error", message}});
}

// A parse error of type Error and non-object JSON both give nullopt, so a malformed body is
// treated like an absent one.
std::optional<boost::json::object> objectOf(std::string_view text) {
  try {
    boost::json::value value = json::parse(text);
    if (value.is_object()) return std::move(value.get_object());
  } catch (const Error&) {
  }
  return std::nullopt;
}

// A missing key and a non-string value both read as empty, indistinguishable from an announced
// empty string.
std::string stringAt(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return {};
  return std::string(found->value().get_string());
}

// Only ASCII letters change; other bytes are kept.
std::string lowercased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The service's conversation code of a creation: six characters of its alphabet from the
// SHA-256 of the two texts.
std::string conversationCode(std::string_view a, std::string_view b) {
  static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // The texts are joined with no separator, so ("ab", "c") and ("a", "bc") give the same code.
  crypto::Bytes digest = crypto::sha256(standardBytesOf(std::string(a) + std::string(b)));
  std::string code;
  // Each of the first six digest bytes picks a character by its value modulo 32, the alphabet's
  // length: a byte of 65 picks index 1, the second character.
  for (int i = 0; i < 6; ++i) code.push_back(alphabet[digest[i] % 32]);
  return code;
}

// The payload of a proof signed by `key` (Base64), or nothing.
std::optional<boost::json::object> signedPayload(const boost::json::object& proof,
                                                 std::string_view key) {
  // Base64 that fails to decode, or a key that is not 32 raw bytes, gives nothing.
  auto payload = base64Decode(stringAt(proof, "payload"));
  auto signature = base64Decode(stringAt(proof, "signature"));
  auto raw = base64Decode(key);
  if (!payload || !signature || !raw || raw->size() != 32) return std::nullopt;
  // The signed message is the proof domain label, one NUL byte, then the payload's raw bytes.
  std::string message(built_in::proofDomainLabel);
  message.push_back('\0');
  message.append(payload->begin(), payload->end());
  if (!crypto::Ed25519PublicKey::fromRaw(*raw).isValidSignature(*signature,
                                                                standardBytesOf(message)))
    return std::nullopt;
  // A verified payload still gives nothing unless it parses as a JSON object.
  return objectOf(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

}  // namespace

StandardRoutesDouble::StandardRoutesDouble(const RoutingAuthorityDouble& authority)
    : authority_(authority) {}

void StandardRoutesDouble::install(TLSTestServer& server,
                                   std::shared_ptr<StandardRoutesDouble> self,
                                   Authenticate authenticate) {
  // Handlers hold only a weak pointer, so they never keep the double alive; once it is gone, every
  // route answers 503.
  std::weak_ptr<StandardRoutesDouble> weak = self;
  // Wraps a member call in a handler with the shared 503 and 401 checks; admit and release ignore
  // the account.
  auto handler = [weak, authenticate](auto member) -> ServerHandler {
    return [weak, authenticate,
            member](ServerRequest request) -> boost::asio::awaitable<ServerResponse> {
      auto routes = weak.lock();
      if (!routes) co_return refusal(503, "Stopped");
      // An empty outer optional means unauthorised; an authorised request may still carry no
      // account.
      std::optional<std::optional<std::string>> account = authenticate(request);
      if (!account) co_return refusal(401, "Not authorised");
      co_return member(*routes, request, *account);
    };
  };
  server.route("POST", "/v1/standard/admit",
               handler([](StandardRoutesDouble& r, const ServerRequest& q, const auto&) {
                 return r.admit(q);
               }));
  server.route("POST", "/v1/standard/release",
               handler([](StandardRoutesDouble& r, const ServerRequest& q, const auto&) {
                 return r.release(q);
               }));
  server.routePrefix(
      "", std::string(standardApiPrefix),
      [weak, authenticate](ServerRequest request) -> boost::asio::awaitable<ServerResponse> {
        auto routes = weak.lock();
        if (!routes) co_return refusal(503, "Stopped");
        std::optional<std::optional<std::string>> account = authenticate(request);
        if (!account) co_return refusal(401, "Not authorised");
        // serve gives nothing only when a fallback is set and nothing else answered.
        std::optional<ServerResponse> answered = routes->serve(request, *account);
        if (answered) co_return std::move(*answered);
        // The fallback may outlive this double's turn: hold a copy, not the double.
        Fallback fallback = routes->fallback;
        // Route and method are copied before the request is moved into the fallback, for the echo
        // below.
        std::string route = request.target.substr(standardApiPrefix.size());
        std::string method = request.method;
        // Dropping the strong pointer before awaiting lets the double be destroyed while the
        // fallback runs.
        routes.reset();
        std::optional<ServerResponse> forwarded = co_await fallback(std::move(request), *account);
        if (forwarded) co_return std::move(*forwarded);
        co_return jsonReply(200, boost::json::object{{"route", route}, {"method", method}});
      });
}

ServerResponse StandardRoutesDouble::admit(const ServerRequest& request) {
  // The canned reply skips validation, records no admission and does not call onAdmit.
  if (admissionReply) {
    ServerResponse response;
    response.headers.set("Content-Type", "application/json");
    response.body = *admissionReply;
    return response;
  }
  std::optional<boost::json::object> announcement = objectOf(request.body);
  // Only requestId and the digest's length are checked here; method, path and digest value are
  // compared when the admitted request arrives.
  if (!announcement || stringAt(*announcement, "requestId").empty() ||
      stringAt(*announcement, "bodySHA256").size() != 64)
    return refusal(400, "Bad announcement");
  StandardAdmission admission;
  admission.id = hexEncode(crypto::randomBytes(32));
  admission.announcement = *announcement;
  admission.expires = clock::now() + admissionLifetime;
  admissions.push_back(admission);
  if (onAdmit) onAdmit(admission);
  return jsonReply(200, boost::json::object{{"transport", "https"},
                                            {"admission", admission.id},
                                            {"expires", admission.expires}});
}

ServerResponse StandardRoutesDouble::release(const ServerRequest& request) {
  std::optional<boost::json::object> body = objectOf(request.body);
  std::string id = body ? stringAt(*body, "admission") : std::string();
  // Releasing neither removes nor disables the admission: serve never reads releases, and repeats
  // only raise the count.
  for (StandardAdmission& admission : admissions) {
    if (admission.id == id) {
      ++admission.releases;
      return jsonReply(200, boost::json::object());
    }
  }
  return refusal(404, "Unknown admission");
}

std::optional<ServerResponse> StandardRoutesDouble::serve(
    const ServerRequest& request, const std::optional<std::string>& account) {
  // A refusal returns before the push at the end, so only requests that pass the admission checks
  // are recorded.
  StandardExchange exchange{request, std::nullopt, false};
  auto refuse = [&](std::string reason) {
    refusals.push_back(reason);
    return refusal(403, reason);
  };

  // Non-GETs must name a recorded admission whose announcement matches this request id, method,
  // full target and body digest, and that has not expired; the first mismatch, in that order, is
  // the refusal reason.
  if (request.method != "GET") {
    std::optional<std::string> requestID = request.headers.value("X-Tamrel-Request");
    std::optional<std::string> admissionID = request.headers.value("X-Tamrel-Admission");
    StandardAdmission* admission = nullptr;
    for (StandardAdmission& candidate : admissions)
      if (admissionID && candidate.id == *admissionID) admission = &candidate;
    if (!admission) return refuse("no admission");
    const boost::json::object& announced = admission->announcement;
    if (!requestID || stringAt(announced, "requestId") != *requestID) return refuse("request id");
    if (stringAt(announced, "method") != request.method) return refuse("method");
    if (stringAt(announced, "path") != request.target) return refuse("path");
    if (stringAt(announced, "bodySHA256") != sha256Hex(request.body)) return refuse("body digest");
    // expires must be strictly later than now; uses is counted but never limited, so one admission
    // serves repeated requests until then.
    if (!(admission->expires > clock::now())) return refuse("expired");
    ++admission->uses;
    exchange.admission = admission->id;
  }

  // The route keeps the target's query string, which the listing comparisons below rely on.
  std::string route = request.target.substr(standardApiPrefix.size());
  std::optional<boost::json::object> body = objectOf(request.body);
  // A request with no account derives its ids from an empty owner.
  std::string owner = account.value_or("");
  std::optional<ServerResponse> answered = answer ? answer(request) : std::nullopt;

  // Built-in creations need a POST whose body parses as an object; other bodies get the echo or go
  // to the fallback.
  if (!answered && request.method == "POST" && body) {
    std::string requestId = stringAt(*body, "requestId");
    if (route == "contexts") {
      // The same owner and requestId always give the same code, so a repeated creation answers the
      // same id.
      std::string id = conversationCode(owner, requestId);
      boost::json::object created{{"id", id}, {"privacy", {{"mode", "standard"}}}};
      // Only the key's presence matters; the design id is the first 32 hex characters of the hash
      // of "design:", owner, ":" and the code.
      if (body->contains("designTitle"))
        created["design"] = {{"id", sha256Hex("design:" + owner + ":" + id).substr(0, 32)}};
      answered = jsonReply(201, created);
    } else if (route == "shared-projects" && stringAt(*body, "action") == "create") {
      // requestIds that differ only in ASCII case give the same project id.
      std::string lower = lowercased(requestId);
      std::string id = sha256Hex(owner + ":" + lower).substr(0, 32);
      // A creation without a proof is still answered with proofVerified false; a proof that is
      // present must verify fully or the request is refused.
      if (auto proof = body->find("_standardProof"); proof != body->end()) {
        // The device's delegate, certified by the authority for this account, vouches for it.
        const boost::json::object* object = json::asObject(proof->value());
        const boost::json::object* certificate = nullptr;
        if (object)
          if (auto found = object->find("certificate"); found != object->end())
            certificate = json::asObject(found->value());
        std::optional<boost::json::object> delegate =
            certificate ? signedPayload(*certificate, authority_.proofAuthority()) : std::nullopt;
        // The certificate, signed by the authority's proof key, names the delegate's owner and
        // Base64 key. That owner must be this account, and the proof object must be signed by that
        // key.
        std::optional<boost::json::object> payload =
            delegate && stringAt(*delegate, "owner") == owner
                ? signedPayload(*object, stringAt(*delegate, "public"))
                : std::nullopt;
        // The signed payload must repeat the derived id, the owner and the lowercased requestId.
        if (!payload || stringAt(*payload, "id") != id || stringAt(*payload, "owner") != owner ||
            stringAt(*payload, "requestId") != lower)
          return refuse("standard proof");
        exchange.proofVerified = true;
      }
      answered = jsonReply(
          201, boost::json::object{{"id", id}, {"encryption_mode", "standard"}, {"owner", owner}});
    } else if (route.starts_with("contexts/") && route.ends_with("/fork")) {
      // Strips "contexts/" and "/fork": "contexts/AB12CD/fork" has 20 characters, so 6 are taken
      // from index 9, giving AB12CD.
      std::string source = route.substr(9, route.size() - 9 - 5);
      std::string id = conversationCode("fork:" + owner + ":" + source + ":", requestId);
      answered =
          jsonReply(201, boost::json::object{{"id", id}, {"privacy", {{"mode", "standard"}}}});
    }
  }
  if (!answered && request.method == "GET") {
    if (route == "contexts?scope=standard") {
      answered = jsonReply(200, conversations);
    } else if (route == "projects?scope=standard" || route == "shared-projects?scope=standard") {
      boost::json::object listing = projectListingExtras;
      listing["projects"] = projects;
      listing["routeProofs"] = routeProofs;
      answered = jsonReply(200, listing);
    }
  }
  // With a fallback set, an unanswered request returns nothing, so the installed handler can
  // forward it.
  if (!answered && !fallback)
    answered = jsonReply(200, boost::json::object{{"route", route}, {"method", request.method}});
  // Every request that passed the admission checks is recorded, whoever answers it.
  exchanges.push_back(std::move(exchange));
  return answered;
}

}  // namespace tamrel
