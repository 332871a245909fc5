/*
 * Implements the service double on a TLS test server. State holds the devices, sessions, RPCs and
 * knobs, plus the routing-authority, standard-route and privacy doubles, and every route handler
 * holds only a weak_ptr to it. Clients enroll through account-auth to get a session keyed by the
 * SHA-256 of their token; they can also renew it, revoke devices and announce bootstrap keys. An
 * RPC is posted as a tag, a device id (plus an announced key on bootstrap) and an HPKE-sealed
 * frame. postRPC opens and checks it, and runRPC answers it through the authority, the privacy
 * double or the test runtime. Polls hold until the sealed reply is ready, and DELETE acknowledges
 * it.
 */
#include "testing/service_double/service_double.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <set>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/built_in.hpp"
#include "platform/clock/clock.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/sec_item.hpp"
#include "platform/net/url_request.hpp"
#include "testing/service_double/private_view_store.hpp"

namespace tamrel {

// The State constructor decodes this Base64 into serverKey. Every request is opened with that key
// and every reply is sealed with it.
const char serviceDoublePrivateKey[] = "2I6fEudn5QSxFQdWIZex1S9JumJl/A0Kj2ko0ND9oYm=";

namespace asio = boost::asio;
using asio::use_awaitable;
using crypto::ByteView;

namespace {

constexpr std::string_view apiPrefix = "/api/mobile/v1/";
constexpr std::string_view privateBase = "/v1/private/rpc/";
constexpr std::string_view bootstrapBase = "/v1/bootstrap/rpc/";
// Each posted RPC body must begin with the tag that matches the route base it was posted to. The
// tag's byte length feeds into the preamble size.
constexpr std::string_view privateTag = "TAMREL-PRIVATE-RPC1\n";
constexpr std::string_view bootstrapTag = "TAMREL-AUTH-RPC1\n";

ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string textOf(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ServerResponse jsonResponse(unsigned status, const boost::json::value& body) {
  ServerResponse response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = json::write(body);
  return response;
}

ServerResponse failure(unsigned status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  return jsonResponse(status, body);
}

// Returns the text after "Bearer " (seven characters). A missing header or any other scheme gives
// nullopt, which compares unequal to any token string.
std::optional<std::string> bearer(const ServerRequest& request) {
  std::optional<std::string> header = request.headers.value("Authorization");
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

// The HPKE info (and additional data) of a kind of message: label, kind, "/", device, "/", id.
crypto::Bytes infoFor(std::string_view kind, std::string_view device, std::string_view id) {
  // For kind "request", device D and id I, the text is the envelope label followed by
  // "request/D/I". Requests and replies therefore use different info, tying each seal to its
  // direction, device and RPC.
  std::string text(built_in::envelopeInfoLabel);
  text += kind;
  text += '/';
  text += device;
  text += '/';
  text += id;
  return crypto::Bytes(text.begin(), text.end());
}

// 32 hex digits back to the 8-4-4-4-12 form.
std::optional<std::string> dashedID(std::string_view hex) {
  // Only lowercase hex is accepted, so uppercase digits make the RPC path 404. For example,
  // "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef".
  if (hex.size() != 32) return std::nullopt;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::string id;
  id.reserve(36);
  std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g) id.push_back('-');
    id.append(hex.substr(at, groups[g]));
    at += groups[g];
  }
  return id;
}

// Parse failures of the platform Error type become nullopt, which lets the handlers answer 400
// "Bad JSON".
std::optional<boost::json::value> parsedBody(const ServerRequest& request) {
  try {
    return json::parse(request.body);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// These are the only methods a workspace envelope may name; any other method fails the envelope
// check.
bool isMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

}  // namespace

struct ServiceDouble::State : std::enable_shared_from_this<ServiceDouble::State> {
  // An RPC is queued until polls use up queuedPolls, running while the runtime coroutine works,
  // and ready once the sealed reply is stored.
  enum class Phase { queued, running, ready };

  // Per-RPC state shared by postRPC, runRPC, poll and acknowledge. It is held by shared_ptr, so a
  // running coroutine keeps it after acknowledge erases it from rpcs.
  struct RPC {
    ServiceRPC record;
    std::string token;
    std::string publicKey;  // the device key the reply is sealed to
    Phase phase = Phase::queued;
    // The number of polls still to be answered "queued" before the runtime starts.
    int queuedLeft = 0;
    std::string sealedReply;
    std::string posting;  // the preamble and sealed request as posted
    // Timers of polls currently holding for this RPC. Each timer lives on its poll's coroutine
    // frame and is removed by that poll once it wakes.
    std::list<asio::steady_timer*> waiters;

    // Cancelling a timer makes the poll waiting on it resume at once and check the phase again.
    void wake() {
      for (auto* timer : waiters) timer->cancel();
    }
  };

  struct Session {
    std::string device;
    double expires = 0;
  };

  State(asio::io_context& loop, const TestCertificateAuthority& ca)
      : loop(loop),
        server(loop, ca, {std::string(built_in::serviceHost)}),
        serverKey(crypto::X25519PrivateKey::fromRaw(*base64Decode(serviceDoublePrivateKey))) {}

  asio::io_context& loop;
  TLSTestServer server;
  crypto::X25519PrivateKey serverKey;
  ServiceKnobs knobs;
  std::map<std::string, ServiceDevice> devices;
  // Maps a device id to the Base64 public key it announced. A bootstrap RPC must carry exactly
  // this text in its preamble.
  std::map<std::string, std::string> announced;
  // SHA-256 hex digest of a session token -> its session.
  std::map<std::string, Session> sessions;
  // Entries leave rpcs on acknowledge or when a ready RPC is replaced. rpcOrder keeps every RPC
  // ever registered, in order, for rpcs().
  std::map<std::string, std::shared_ptr<RPC>> rpcs;  // by RPC path
  std::vector<std::shared_ptr<RPC>> rpcOrder;
  // Enrolled digests in arrival order, duplicates included.
  std::vector<std::string> digests;
  std::vector<std::string> revoked;
  int renewals = 0;
  Runtime runtime;
  std::map<std::string, std::function<ServerResponse(const boost::json::object&)>> accountActions;
  RoutingAuthorityDouble authority;
  std::shared_ptr<StandardRoutesDouble> standard =
      std::make_shared<StandardRoutesDouble>(authority);
  std::shared_ptr<ConversationPrivacyDouble> privacy =
      std::make_shared<ConversationPrivacyDouble>();

  // The keychain rewrite knob: another process replacing the connection record.
  void observe(const ServerRequest& request) {
    // Fires once: the prefix is cleared on the first matching request, so only that request
    // rewrites the keychain record. The record is updated in place, or added when no item exists.
    if (!knobs.rewritePathPrefix || !request.path.starts_with(*knobs.rewritePathPrefix)) return;
    knobs.rewritePathPrefix.reset();
    KeychainAttributes query{{kSecClass, std::string(kSecClassGenericPassword)},
                             {kSecAttrService, std::string(built_in::keychainService)},
                             {kSecAttrAccount, std::string("connection")}};
    KeychainBytes bytes(knobs.rewriteRecord.begin(), knobs.rewriteRecord.end());
    if (SecItemUpdate(query, {{kSecValueData, bytes}}) == errSecItemNotFound) {
      query[kSecValueData] = bytes;
      SecItemAdd(query);
    }
  }

  // Sessions are looked up by the hex SHA-256 of the token. A session at or past its expiry counts
  // as missing but is not removed, so a renew must come before it lapses.
  const Session* liveSession(const std::optional<std::string>& token) const {
    if (!token) return nullptr;
    auto found = sessions.find(hexEncode(crypto::sha256(bytesOf(*token))));
    if (found == sessions.end() || !(found->second.expires > clock::now())) return nullptr;
    return &found->second;
  }

  // The grantBody knob replaces the whole grant text, and no status is set on that response.
  ServerResponse grantFor(const ServiceDevice& device, double expires) {
    if (knobs.grantBody) {
      ServerResponse response;
      response.headers.set("Content-Type", "application/json");
      response.body = *knobs.grantBody;
      return response;
    }
    boost::json::object grant;
    grant["origin"] = built_in::serviceOrigin;
    if (device.accountID) grant["owner"] = *device.accountID;
    grant["device"] = device.device;
    grant["rpc"] = true;
    grant["expires"] = expires;
    return jsonResponse(200, grant);
  }

  // POST /api/mobile/v1/account-auth
  ServerResponse accountAuth(const ServerRequest& request) {
    std::optional<boost::json::value> parsed = parsedBody(request);
    if (!parsed) return failure(400, "Bad JSON");
    const boost::json::object* body = json::asObject(*parsed);
    if (!body) return failure(400, "Not an object");
    auto text = [&](std::string_view key) -> std::string {
      auto found = body->find(key);
      if (found == body->end() || !found->value().is_string()) return {};
      return std::string(found->value().get_string());
    };
    // A missing or non-string field reads as empty, so a body without "device" looks up the id ""
    // and normally gets 401.
    auto known = devices.find(text("device"));
    if (known == devices.end()) return failure(401, "Unknown device");
    ServiceDevice& device = known->second;
    std::optional<std::string> token = bearer(request);
    const Session* session = liveSession(token);
    // Either the device's connection token or a live session of this same device authorises the
    // request. A session belonging to another device does not.
    bool authorised = (token && *token == device.connectionToken) ||
                      (session && session->device == device.device);
    if (!authorised) return failure(401, "Not authorised");
    // When the device has a registered key, "public" must equal it exactly. Devices without a key
    // skip this check.
    if (device.publicKey && text("public") != *device.publicKey) return failure(403, "Wrong key");
    auto value = body->find("value");
    if (value == body->end() || !value->value().is_object()) return failure(400, "No value");

    std::string action = text("action");
    if (action == "enroll") {
      const boost::json::object& v = value->value().get_object();
      auto digest = v.find("digest");
      // The digest must be 64 characters long, the length of a hex SHA-256; its characters are not
      // checked. The session is stored under this digest, so a bearer whose hex hash equals it
      // later finds this session through liveSession.
      if (digest == v.end() || !digest->value().is_string() ||
          digest->value().get_string().size() != 64)
        return failure(400, "Bad digest");
      std::string hex(digest->value().get_string());
      digests.push_back(hex);
      // Enrolling the same digest again replaces its device and expiry.
      double expires = clock::now() + knobs.grantLifetime;
      sessions[hex] = Session{device.device, expires};
      return grantFor(device, expires);
    }
    // A scripted handler always wins. An unscripted "state" is answered by the authority when
    // accountRoutes is set, and gets 404 otherwise.
    auto scripted = accountActions.find(action);
    if (scripted == accountActions.end() && action == "state") {
      if (std::optional<boost::json::object> reply = authority.stateReply(device))
        return jsonResponse(200, *reply);
    }
    if (scripted == accountActions.end()) return failure(404, "Unknown action");
    return scripted->second(*body);
  }

  // POST /v1/auth/renew
  ServerResponse renew(const ServerRequest& request) {
    // Only a live session can renew; an expired one gets 401 and must enroll again.
    std::optional<std::string> token = bearer(request);
    const Session* session = liveSession(token);
    if (!session) return failure(401, "Not authorised");
    auto device = devices.find(session->device);
    if (device == devices.end()) return failure(401, "Unknown device");
    ++renewals;
    double expires = clock::now() + knobs.grantLifetime;
    // The token's digest is recomputed to find the entry that liveSession matched. Its expiry is
    // extended and the token stays the same.
    sessions[hexEncode(crypto::sha256(bytesOf(*token)))].expires = expires;
    return grantFor(device->second, expires);
  }

  // POST /v1/auth/revoke
  ServerResponse revoke(const ServerRequest& request) {
    // Revocation only records the named device; it ends no session and removes no device.
    if (!liveSession(bearer(request))) return failure(401, "Not authorised");
    std::optional<boost::json::value> parsed = parsedBody(request);
    if (!parsed) return failure(400, "Bad JSON");
    auto fields = json::asStringObject(*parsed);
    if (!fields || !fields->contains("device")) return failure(400, "No device");
    revoked.push_back(fields->at("device"));
    return jsonResponse(200, boost::json::object());
  }

  // POST /v1/auth/bootstrap
  ServerResponse bootstrapAnnouncement(const ServerRequest& request) {
    std::optional<boost::json::value> parsed = parsedBody(request);
    if (!parsed) return failure(400, "Bad JSON");
    auto fields = json::asStringObject(*parsed);
    if (!fields || !fields->contains("device") || !fields->contains("public"))
      return failure(400, "Bad announcement");
    auto device = devices.find(fields->at("device"));
    if (device == devices.end()) return failure(401, "Unknown device");
    // This needs the device's connection token, not a session token. A later announcement replaces
    // the earlier key.
    if (bearer(request) != device->second.connectionToken) return failure(401, "Not authorised");
    announced[fields->at("device")] = fields->at("public");
    return jsonResponse(200, boost::json::object());
  }

  // POST of a new RPC: preamble, then the sealed frame.
  ServerResponse postRPC(const ServerRequest& request, bool bootstrap) {
    // The identifier is the rest of the path after the base: 32 lowercase hex digits, dashed into
    // the form the envelope's "id" must equal.
    std::string_view base = bootstrap ? bootstrapBase : privateBase;
    std::optional<std::string> id = dashedID(std::string_view(request.path).substr(base.size()));
    if (!id) return failure(404, "Unknown RPC path");
    if (auto existing = rpcs.find(request.path); existing != rpcs.end()) {
      // The same posting again (a client resuming after a lost answer) continues the RPC.
      if (existing->second->posting != request.body) {
        // A new posting under the identifier of an RPC that was answered starts it afresh.
        if (existing->second->phase != Phase::ready) return failure(409, "RPC exists");
        // Erasing and recursing sends the new posting through every check as a first posting. The
        // old record stays in rpcOrder.
        rpcs.erase(existing);
        return postRPC(request, bootstrap);
      }
      // A repeated posting of a ready RPC answers "running" instead of the reply, so the client
      // goes on to poll for it.
      if (existing->second->phase == Phase::ready)
        return jsonResponse(202, boost::json::object{{"status", "running"}});
      return progress(*existing->second);
    }

    std::string_view body = request.body;
    std::string_view tag = bootstrap ? bootstrapTag : privateTag;
    // The preamble is the tag, the 32-character device id and, on bootstrap, the 44-character
    // announced key. At least 48 further bytes must follow: the 32-byte encapsulated key plus a
    // 16-byte AES-GCM tag. The private tag is 20 bytes, so a private posting needs at least 52 +
    // 48 = 100 bytes.
    std::size_t preamble = tag.size() + 32 + (bootstrap ? 44 : 0);
    if (body.size() < preamble + 48 || !body.starts_with(tag)) return failure(400, "Bad preamble");
    std::string deviceID(body.substr(tag.size(), 32));
    auto known = devices.find(deviceID);
    if (known == devices.end()) return failure(401, "Unknown device");
    const ServiceDevice& device = known->second;

    std::optional<std::string> token = bearer(request);
    std::optional<std::string> publicKey = device.publicKey;
    // Bootstrap RPCs need the connection token and open with the announced key, which must match
    // the preamble's key text. Private RPCs need a live session of the same device and open with
    // the registered key.
    if (bootstrap) {
      if (token != device.connectionToken) return failure(401, "Not authorised");
      std::string announcedKey(body.substr(tag.size() + 32, 44));
      auto found = announced.find(deviceID);
      if (found == announced.end() || found->second != announcedKey)
        return failure(403, "Device not announced");
      publicKey = announcedKey;
    } else {
      const Session* session = liveSession(token);
      if (!session || session->device != deviceID) return failure(401, "Not authorised");
    }

    // Open: auth mode with the device's key, or psk mode for a registered invitation.
    ByteView sealed = bytesOf(body.substr(preamble));
    // The info also serves as additional data, so a frame sealed for another device or id fails to
    // open and gets 400.
    crypto::Bytes info = infoFor("request", deviceID, *id);
    crypto::Bytes frame;
    try {
      ByteView enc = sealed.first(32);
      ByteView ciphertext = sealed.subspan(32);
      // A device with a psk is opened in psk mode on either base; its announced or registered key
      // is not used for opening.
      if (device.psk) {
        std::vector<std::uint8_t> psk = *base64Decode(*device.psk);
        auto recipient =
            crypto::hpke::Recipient::psk(crypto::hpke::x25519Sha256AesGcm256, serverKey, info, enc,
                                         psk, bytesOf(built_in::envelopePskIdentity));
        frame = recipient.open(ciphertext, info);
      } else {
        if (!publicKey) return failure(403, "No device key");
        auto key = crypto::X25519PublicKey::fromRaw(*base64Decode(*publicKey));
        auto recipient = crypto::hpke::Recipient::auth(crypto::hpke::x25519Sha256AesGcm256,
                                                       serverKey, info, enc, key);
        frame = recipient.open(ciphertext, info);
      }
    } catch (const Error&) {
      return failure(400, "Sealed request does not open");
    }

    // Unframe and check the envelope.
    if (frame.size() < 4) return failure(400, "Bad frame");
    // The frame starts with a 4-byte big-endian length of the JSON envelope, and the body follows
    // the envelope. For example, the bytes 00 00 01 2C give a length of 300, so the envelope is
    // bytes 4 to 303 and the body starts at 304. Lengths above 65536 are refused.
    std::size_t length = (std::size_t(frame[0]) << 24) | (std::size_t(frame[1]) << 16) |
                         (std::size_t(frame[2]) << 8) | std::size_t(frame[3]);
    if (length > 65'536 || frame.size() < 4 + length) return failure(400, "Bad frame");
    boost::json::value parsed;
    try {
      parsed =
          json::parse(std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, length));
    } catch (const Error&) {
      return failure(400, "Bad envelope");
    }
    const boost::json::object* envelope = json::asObject(parsed);
    if (!envelope) return failure(400, "Bad envelope");
    auto field = [&](std::string_view key) -> std::optional<std::string_view> {
      auto found = envelope->find(key);
      return found == envelope->end() ? std::nullopt : json::asString(found->value());
    };
    // "headers", when present, must be an object of strings; otherwise headers stays empty and the
    // envelope check fails.
    std::optional<std::map<std::string, std::string>> headers;
    if (auto found = envelope->find("headers"); found != envelope->end())
      headers = json::asStringObject(found->value());
    auto timestamp = envelope->find("timestamp");
    // An invitation's pair packet: POST "/pair", sealed under the invitation's pre-shared key,
    // without "acceptBodyEncoding".
    bool pairPacket = bootstrap && device.psk && field("path") == "/pair" &&
                      field("method") == "POST" && !envelope->contains("acceptBodyEncoding");
    // A workspace request must name a path under the API prefix, a listed method and deflate-raw
    // replies. Either kind also needs an id equal to the path's dashed id, string headers and a
    // numeric timestamp.
    bool workspaceRequest = field("path") && field("path")->starts_with(apiPrefix) &&
                            field("method") && isMethod(*field("method")) &&
                            field("acceptBodyEncoding") == "deflate-raw";
    if (field("id") != *id || !(pairPacket || workspaceRequest) || !headers ||
        timestamp == envelope->end() || !json::asNumber(timestamp->value()))
      return failure(400, "Envelope does not match");

    auto rpc = std::make_shared<RPC>();
    rpc->record.rpcPath = request.path;
    rpc->record.preambleBytes = preamble;
    rpc->record.request.id = *id;
    rpc->record.request.device = deviceID;
    rpc->record.request.bootstrap = bootstrap;
    rpc->record.request.path = std::string(*field("path"));
    rpc->record.request.method = std::string(*field("method"));
    rpc->record.request.headers = std::move(*headers);
    rpc->record.request.body = textOf(ByteView(frame).subspan(4 + length));
    rpc->record.request.envelope = *envelope;
    // The bearer of this posting becomes the only token that poll accepts for the RPC.
    rpc->token = *token;
    rpc->publicKey = publicKey.value_or("");
    // With queuedPolls at 0 the runtime starts at once. With 2, the first two polls answer
    // "queued" and the second of them starts the runtime.
    rpc->queuedLeft = knobs.queuedPolls;
    rpc->posting = request.body;
    rpcs[request.path] = rpc;
    rpcOrder.push_back(rpc);
    if (rpc->queuedLeft == 0) startRuntime(rpc);
    return jsonResponse(202, boost::json::object{{"status", "queued"}});
  }

  void startRuntime(std::shared_ptr<RPC> rpc) {
    rpc->phase = Phase::running;
    // shared_from_this keeps State alive while the detached coroutine runs, even after the
    // ServiceDouble is destroyed.
    asio::co_spawn(loop, runRPC(shared_from_this(), rpc), asio::detached);
  }

  static asio::awaitable<void> runRPC(std::shared_ptr<State> self, std::shared_ptr<RPC> rpc) {
    RuntimeResponse answer;
    auto device = self->devices.find(rpc->record.request.device);
    // Handlers are tried in order: the routing authority's own routes, then conversation-privacy
    // requests, then the test runtime, and otherwise 404. Exceptions from the runtime become a 500
    // carrying their message.
    if (auto own = self->authority.answer(
            rpc->record.request, device == self->devices.end() ? nullptr : &device->second)) {
      answer = std::move(*own);
    } else if (self->privacy->handles(rpc->record.request)) {
      auto privacy = self->privacy;
      answer = co_await privacy->answer(rpc->record.request);
    } else if (self->runtime) {
      try {
        answer = co_await self->runtime(rpc->record.request);
      } catch (const std::exception& e) {
        answer = RuntimeResponse{500,
                                 {{"Content-Type", "application/json"}},
                                 json::write(boost::json::object{{"error", e.what()}})};
      }
    } else {
      answer =
          RuntimeResponse{404, {{"Content-Type", "application/json"}}, R"({"error":"Not found"})"};
    }
    // A lost answer leaves the RPC unanswered and makes the server close later GETs of this path
    // without an answer. Polls already waiting are woken and check the phase again.
    if (answer.lost) {
      self->server.addFault(
          {.pathPrefix = rpc->record.rpcPath, .closeWithoutAnswer = true, .method = "GET"});
      rpc->wake();
      co_return;
    }
    rpc->sealedReply = self->sealReply(*rpc, answer);
    rpc->record.replyBytes = rpc->sealedReply.size();
    rpc->phase = Phase::ready;
    rpc->record.answered = true;
    rpc->wake();
  }

  // The reply frame (metadata, body compressed above the threshold) sealed in auth mode to the
  // device's key, authenticated by the server's key.
  std::string sealReply(RPC& rpc, const RuntimeResponse& answer) {
    boost::json::object metadata;
    metadata["id"] = rpc.record.request.id;
    metadata["status"] = answer.status;
    boost::json::object headers;
    for (const auto& [name, value] : answer.headers) headers[name] = value;
    metadata["headers"] = std::move(headers);
    // The answerID and answerStatus knobs override the metadata, and a JSON null removes the field
    // altogether.
    if (knobs.answerID) {
      if (knobs.answerID->is_null())
        metadata.erase("id");
      else
        metadata["id"] = *knobs.answerID;
    }
    if (knobs.answerStatus) {
      if (knobs.answerStatus->is_null())
        metadata.erase("status");
      else
        metadata["status"] = *knobs.answerStatus;
    }
    std::vector<std::uint8_t> body(answer.body.begin(), answer.body.end());
    auto accepts = rpc.record.request.envelope.find("acceptBodyEncoding");
    bool compressible = accepts != rpc.record.request.envelope.end() &&
                        json::asString(accepts->value()) == "deflate-raw";
    // The body is compressed only when the envelope asked for deflate-raw and its size strictly
    // exceeds the threshold. With a threshold of 1024, a 1024-byte body goes plain and a 1025-byte
    // body is compressed. bodySize records the uncompressed length.
    if (compressible && body.size() > knobs.compressionThreshold) {
      metadata["bodyEncoding"] = "deflate-raw";
      metadata["bodySize"] = body.size();
      body = compression::deflateRaw(body);
      rpc.record.compressed = true;
    }
    std::string text = json::write(metadata);
    crypto::Bytes frame(4 + text.size() + body.size());
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    frame[0] = std::uint8_t(length >> 24);
    frame[1] = std::uint8_t(length >> 16);
    frame[2] = std::uint8_t(length >> 8);
    frame[3] = std::uint8_t(length);
    std::memcpy(frame.data() + 4, text.data(), text.size());
    if (!body.empty()) std::memcpy(frame.data() + 4 + text.size(), body.data(), body.size());

    crypto::Bytes info = infoFor("response", rpc.record.request.device, rpc.record.request.id);
    auto deviceKey = crypto::X25519PublicKey::fromRaw(*base64Decode(rpc.publicKey));
    auto sender =
        crypto::hpke::Sender::auth(crypto::hpke::x25519Sha256AesGcm256, deviceKey, info, serverKey);
    // The sealed reply is the 32-byte encapsulated key followed by the ciphertext, which is the
    // frame plus a 16-byte tag. sealInto writes directly after the key.
    std::string sealed(32 + frame.size() + 16, '\0');
    std::memcpy(sealed.data(), sender.encapsulatedKey().data(), 32);
    sender.sealInto(frame, info,
                    std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(sealed.data()) + 32,
                                            frame.size() + 16));
    return sealed;
  }

  // Every progress answer is recorded in the RPC's record. The progressBody knob replaces the body
  // but keeps status 202.
  ServerResponse progress(RPC& rpc) {
    rpc.record.progress.push_back(rpc.phase == Phase::queued ? "queued" : "running");
    if (knobs.progressBody) {
      ServerResponse response;
      response.status = 202;
      response.headers.set("Content-Type", "application/json");
      response.body = *knobs.progressBody;
      return response;
    }
    return jsonResponse(
        202, boost::json::object{{"status", rpc.phase == Phase::queued ? "queued" : "running"}});
  }

  // GET of an RPC path: the answer when ready, else hold up to "X-Tamrel-Wait" seconds.
  static asio::awaitable<ServerResponse> poll(std::shared_ptr<State> self, ServerRequest request) {
    auto found = self->rpcs.find(request.path);
    if (found == self->rpcs.end()) co_return failure(404, "Unknown RPC");
    std::shared_ptr<RPC> rpc = found->second;
    if (bearer(request) != rpc->token) co_return failure(401, "Not authorised");
    std::optional<std::string> wait = request.headers.value("X-Tamrel-Wait");
    int hold = 0;
    if (wait) {
      // X-Tamrel-Wait must be a whole number of seconds from 1 to 25. A missing, non-numeric or
      // trailing-text value becomes 0 and gets 400.
      auto [end, ec] = std::from_chars(wait->data(), wait->data() + wait->size(), hold);
      if (ec != std::errc() || end != wait->data() + wait->size()) hold = 0;
    }
    if (hold < 1 || hold > 25) co_return failure(400, "Bad X-Tamrel-Wait");
    // Polls are counted only after the token and wait checks pass.
    ++rpc->record.polls;

    if (rpc->phase == Phase::queued) {
      // This poll is answered "queued"; the runtime gets the request after the last such poll.
      ServerResponse response = self->progress(*rpc);
      if (--rpc->queuedLeft <= 0) self->startRuntime(rpc);
      co_return response;
    }
    if (rpc->phase != Phase::ready) {
      // The hold is capped by holdCap, and the timer ends early when wake cancels it. as_tuple
      // keeps the cancellation from being thrown as an exception.
      std::chrono::milliseconds wait = std::chrono::seconds(hold);
      if (self->knobs.holdCap) wait = std::min(wait, *self->knobs.holdCap);
      asio::steady_timer timer(self->loop, wait);
      // The timer lives on this coroutine's frame. It is removed from waiters after waking, so
      // wake never touches a destroyed timer.
      auto place = rpc->waiters.insert(rpc->waiters.end(), &timer);
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
      rpc->waiters.erase(place);
    }
    // If the RPC is still not ready after the hold, the poll answers "running" progress.
    if (rpc->phase != Phase::ready) co_return self->progress(*rpc);

    ServerResponse response;
    response.status = 200;
    response.headers.set("Content-Type",
                         self->knobs.answerContentType.value_or("application/octet-stream"));
    // The same sealed reply is returned to every poll until the RPC is acknowledged.
    response.body = rpc->sealedReply;
    co_return response;
  }

  ServerResponse acknowledge(const ServerRequest& request) {
    auto found = rpcs.find(request.path);
    if (found == rpcs.end()) return failure(404, "Unknown RPC");
    // The bearer of the posting, or the device's connection token as it is now (a pairing
    // acknowledges with the token of its final record).
    std::optional<std::string> token = bearer(request);
    auto device = devices.find(found->second->record.request.device);
    bool current = device != devices.end() && token == device->second.connectionToken;
    if (token != found->second->token && !current) return failure(401, "Not authorised");
    ++found->second->record.deletes;
    // Acknowledging forgets the RPC: later polls get 404, and a new posting under the same path
    // starts afresh. Its record stays in rpcOrder.
    found->second->sealedReply.clear();
    rpcs.erase(found);
    // The acknowledgementStatus knob changes only the status; the body is always an empty object.
    return jsonResponse(knobs.acknowledgementStatus.value_or(200), boost::json::object());
  }
};

ServiceDouble::ServiceDouble(asio::io_context& loop, const TestCertificateAuthority& ca)
    : state_(std::make_shared<State>(loop, ca)) {
  // The handlers hold only a weak_ptr, so routes kept by the server do not keep State alive; once
  // it is gone they answer 503 "Stopped". Each handler calls observe first, so the keychain
  // rewrite knob can fire on any route.
  std::weak_ptr<State> weak = state_;
  // Adapts a synchronous State member into the awaitable handler type the server expects.
  auto sync = [weak](ServerResponse (State::*member)(const ServerRequest&)) -> ServerHandler {
    return [weak, member](ServerRequest request) -> asio::awaitable<ServerResponse> {
      auto self = weak.lock();
      if (!self) co_return failure(503, "Stopped");
      self->observe(request);
      co_return ((*self).*member)(request);
    };
  };
  TLSTestServer& server = state_->server;
  server.route("POST", std::string(apiPrefix) + "account-auth", sync(&State::accountAuth));
  server.route("POST", "/v1/auth/renew", sync(&State::renew));
  server.route("POST", "/v1/auth/revoke", sync(&State::revoke));
  server.route("POST", "/v1/auth/bootstrap", sync(&State::bootstrapAnnouncement));
  // Both the private and the bootstrap bases get POST to start an RPC, GET to poll it and DELETE
  // to acknowledge it.
  for (bool bootstrap : {false, true}) {
    std::string base(bootstrap ? bootstrapBase : privateBase);
    server.routePrefix("POST", base,
                       [weak, bootstrap](ServerRequest request) -> asio::awaitable<ServerResponse> {
                         auto self = weak.lock();
                         if (!self) co_return failure(503, "Stopped");
                         self->observe(request);
                         co_return self->postRPC(request, bootstrap);
                       });
    server.routePrefix("GET", base,
                       [weak](ServerRequest request) -> asio::awaitable<ServerResponse> {
                         auto self = weak.lock();
                         if (!self) co_return failure(503, "Stopped");
                         self->observe(request);
                         co_return co_await State::poll(self, std::move(request));
                       });
    server.routePrefix("DELETE", base, sync(&State::acknowledge));
  }
  // The standard route authenticates with the device's live session token.
  state_->standard->install(
      server, state_->standard,
      [weak](const ServerRequest& request) -> std::optional<std::optional<std::string>> {
        // A nullopt return means not authorised. The inner value is the device's account, which
        // can itself be empty.
        auto self = weak.lock();
        if (!self) return std::nullopt;
        self->observe(request);
        const State::Session* session = self->liveSession(bearer(request));
        if (!session) return std::nullopt;
        auto device = self->devices.find(session->device);
        if (device == self->devices.end()) return std::nullopt;
        return device->second.accountID;
      });
  state_->privacy->install(server, state_->privacy, [weak](const ServerRequest& request) {
    auto self = weak.lock();
    if (!self) return false;
    self->observe(request);
    return self->liveSession(bearer(request)) != nullptr;
  });
  privateViews_ = std::make_unique<PrivateViewStore>(
      server, [weak](std::string_view token) -> std::optional<std::string> {
        auto self = weak.lock();
        const State::Session* session = self ? self->liveSession(std::string(token)) : nullptr;
        if (!session) return std::nullopt;
        return session->device;
      });
}

// Stopping the server and waking every held poll lets pending coroutines finish. State can outlive
// this while coroutines still hold it.
ServiceDouble::~ServiceDouble() {
  state_->server.stop();
  for (auto& [path, rpc] : state_->rpcs) rpc->wake();
}

// Unlike parsedBody, this catches any std::exception and also rejects JSON that is not an object.
std::optional<boost::json::object> jsonObjectBody(std::string_view body) {
  try {
    boost::json::value value = json::parse(body);
    if (const boost::json::object* object = json::asObject(value)) return *object;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

RuntimeResponse RuntimeResponse::withJSON(int status, const boost::json::value& body) {
  return RuntimeResponse{status, {{"Content-Type", "application/json"}}, json::write(body)};
}

RuntimeResponse RuntimeResponse::failure(int status, std::string_view message) {
  return withJSON(status, boost::json::object{{"error", message}});
}

std::uint16_t ServiceDouble::port() const {
  return state_->server.port();
}
TLSTestServer& ServiceDouble::server() {
  return state_->server;
}
ServiceKnobs& ServiceDouble::knobs() {
  return state_->knobs;
}
PrivateViewStore& ServiceDouble::privateViews() {
  return *privateViews_;
}

// Writes the current authority document and status as text into the device's "authority" view.
// Later edits to authorityDocument are not seen until it is published again.
std::string ServiceDouble::publishAuthority(const ServiceDevice& device, std::int64_t revision) {
  StoredView view;
  view.path = "authority";
  view.body = json::write(state_->authority.authorityDocument.value_or(boost::json::object()));
  view.revision = revision;
  view.status = static_cast<unsigned>(state_->authority.authorityStatus);
  return privateViews_->put(device, std::move(view));
}

// Replaces the authority document with these routes under the device's account uid, then publishes
// it with publishAuthority's default revision.
std::string ServiceDouble::publishRoutes(const ServiceDevice& device, boost::json::object routes) {
  state_->authority.authorityDocument = boost::json::object{
      {"account", {{"uid", device.accountID.value_or("")}}}, {"standardRoutes", std::move(routes)}};
  return publishAuthority(device);
}

void ServiceDouble::addDevice(ServiceDevice device) {
  std::string id = device.device;
  state_->devices[id] = std::move(device);
}

void ServiceDouble::setRuntime(Runtime runtime) {
  state_->runtime = std::move(runtime);
}

void ServiceDouble::renderViewsFromRuntime(const ServiceDevice& device,
                                           std::vector<std::string> paths) {
  // Each path is rendered on read by a GET of "/api/mobile/v1/" plus the route, sent through the
  // runtime as this device. A lost answer is stored as 502, and only Content-Type is kept.
  std::weak_ptr<State> weak = state_;
  for (std::string& path : paths) {
    privateViews_->renderOnRead(
        device, std::move(path),
        [weak, device](std::string route) -> boost::asio::awaitable<std::optional<StoredView>> {
          auto self = weak.lock();
          if (!self || !self->runtime) co_return std::nullopt;
          RuntimeRequest request;
          request.device = device.device;
          request.method = "GET";
          request.path = "/api/mobile/v1/" + route;
          RuntimeResponse answer = co_await self->runtime(std::move(request));
          StoredView view;
          view.body = std::move(answer.body);
          view.status = answer.lost ? 502 : static_cast<unsigned>(answer.status);
          if (auto type = answer.headers.find("Content-Type"); type != answer.headers.end())
            view.headers = {{"Content-Type", type->second}};
          co_return view;
        });
  }
}

void ServiceDouble::serveStandardFromRuntime() {
  std::weak_ptr<State> weak = state_;
  // Standard-route requests with a live session are forwarded to the test runtime as the session's
  // device, carrying only the listed headers. Without State or a runtime the fallback yields
  // nullopt; without a live session it answers 401.
  state_->standard->fallback =
      [weak](ServerRequest request,
             std::optional<std::string>) -> asio::awaitable<std::optional<ServerResponse>> {
    auto self = weak.lock();
    if (!self || !self->runtime) co_return std::nullopt;
    const State::Session* session = self->liveSession(bearer(request));
    if (!session) co_return failure(401, "Not authorised");
    RuntimeRequest forwarded;
    forwarded.id = request.headers.value("X-Tamrel-Request").value_or("");
    forwarded.device = session->device;
    forwarded.method = request.method;
    forwarded.path = request.target;
    for (std::string_view name :
         {"Content-Type", "X-Filename", "Range", "Accept", "X-Design-Revision"})
      if (std::optional<std::string> value = request.headers.value(name))
        forwarded.headers[std::string(name)] = *value;
    forwarded.body = std::move(request.body);
    Runtime runtime = self->runtime;
    // self is released before awaiting the runtime, so a waiting request does not keep State
    // alive; it is locked again only if a fault must be added.
    self.reset();
    RuntimeResponse answer = co_await runtime(std::move(forwarded));
    // The client repeats a request whose reused connection closed before any answer, when it
    // may go twice: the repeat loses its answer too, without reaching the runtime.
    if (answer.lost && request.onConnection > 1 && mayResendUnanswered(request.method)) {
      if ((self = weak.lock()))
        self->server.addFault({.pathPrefix = request.path,
                               .count = 1,
                               .closeWithoutAnswer = true,
                               .method = request.method});
    }
    ServerResponse response;
    response.status = static_cast<unsigned>(answer.status);
    for (const auto& [name, value] : answer.headers) response.headers.set(name, value);
    response.body = std::move(answer.body);
    // A lost answer closes the connection without sending this response.
    response.closeWithoutAnswer = answer.lost;
    co_return response;
  };
}

void ServiceDouble::setAccountAction(
    std::string action, std::function<ServerResponse(const boost::json::object&)> handler) {
  // Setting an action again replaces its earlier handler.
  state_->accountActions[std::move(action)] = std::move(handler);
}

RoutingAuthorityDouble& ServiceDouble::routingAuthority() {
  return state_->authority;
}
StandardRoutesDouble& ServiceDouble::standardRoutes() {
  return *state_->standard;
}
ConversationPrivacyDouble& ServiceDouble::conversationPrivacy() {
  return *state_->privacy;
}

std::vector<ServiceRPC> ServiceDouble::rpcs() const {
  std::vector<ServiceRPC> records;
  // Records are copied in posting order, including acknowledged and replaced RPCs.
  for (const auto& rpc : state_->rpcOrder) records.push_back(rpc->record);
  return records;
}

std::vector<std::string> ServiceDouble::enrolledDigests() const {
  return state_->digests;
}
std::vector<std::string> ServiceDouble::revokedDevices() const {
  return state_->revoked;
}
int ServiceDouble::renewals() const {
  return state_->renewals;
}
std::map<std::string, std::string> ServiceDouble::announcements() const {
  return state_->announced;
}

}  // namespace tamrel
