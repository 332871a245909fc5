// The framed encrypted RPC: one workspace request framed with its envelope, sealed for the
// service, posted under a fresh identifier, polled until the workspace runtime has answered,
// opened, and acknowledged.

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/app_cipher.hpp"
#include "core/client/direct_request_checks.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/secure_bytes.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

constexpr std::string_view privateBase = "/v1/private/rpc/";
constexpr std::string_view rpcBootstrapBase = "/v1/bootstrap/rpc/";
constexpr std::string_view privateTag = "TAMREL-PRIVATE-RPC1\n";
constexpr std::string_view rpcBootstrapTag = "TAMREL-AUTH-RPC1\n";

constexpr std::string_view deadlineMessage =
    "The request is taking longer than expected. Check its outcome before retrying.";
constexpr std::string_view interruptedMessage =
    "This request was interrupted. Check its outcome before retrying.";

bool isRPCMethod(std::string_view method) {
  return method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" ||
         method == "DELETE";
}

bool isHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

bool isHeaderValueSafe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view rpcTextOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

HTTPHeaders jsonHeaders(const boost::json::object& metadata) {
  HTTPHeaders headers;
  auto found = metadata.find("headers");
  if (found == metadata.end()) return headers;
  auto fields = json::asStringObject(found->value());
  if (!fields) return headers;
  for (const auto& [name, value] : *fields) headers.set(name, value);
  return headers;
}

}  // namespace

DirectWorkspaceTransport::RPCPosting DirectWorkspaceTransport::sealedPosting(
    std::string_view path, std::string_view method, const std::optional<Bytes>& body,
    const HTTPHeaders& headers, const EncryptedCredentials& keys, bool bootstrap,
    std::string_view publicKey) {
  RPCPosting posting;
  // 4. Identifier: the envelope carries it with dashes, the RPC path without.
  posting.id = UUID::make().lowercaseString();
  posting.path = bootstrap ? rpcBootstrapBase : privateBase;
  for (char c : posting.id)
    if (c != '-') posting.path.push_back(c);

  // 5. Envelope.
  boost::json::object envelope;
  envelope["id"] = posting.id;
  envelope["timestamp"] = clock::now();
  envelope["path"] = path;
  envelope["method"] = method;
  boost::json::object headerObject;
  for (const auto& [name, value] : headers.fields()) headerObject[name] = value;
  envelope["headers"] = std::move(headerObject);
  envelope["acceptBodyEncoding"] = "deflate-raw";

  // 6 and 7. Frame, then seal straight into the posting behind the preamble.
  Bytes frame = AppCipher::frame(
      envelope, body ? AppCipher::ByteView(*body) : AppCipher::ByteView());
  std::string preamble(bootstrap ? rpcBootstrapTag : privateTag);
  preamble += keys.device;
  if (bootstrap) preamble += publicKey;
  posting.body.resize(preamble.size() + frame.size() + AppCipher::sealOverhead);
  std::memcpy(posting.body.data(), preamble.data(), preamble.size());
  AppCipher::sealInto(frame, posting.id, keys,
                      std::span<std::uint8_t>(posting.body).subspan(preamble.size()));
  return posting;
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::rpcRequest(
    std::string path, std::string method, std::optional<Bytes> body, HTTPHeaders headers,
    EncryptedCredentials keys, double timeout, bool bootstrap) {
  // 1. Admission.
  if (!path.starts_with(prefix) || !isRPCMethod(method) || keys.psk)
    throw encryptionError("Reconnect this device to Tamrel.");
  // Routes arrive percent-decoded and travel as text in the envelope, where spaces, "%" and
  // non-ASCII letters of file and project names stay as they are; the runtime builds a request
  // from the path and the headers, so anything that could split one is refused before any
  // traffic.
  if (!direct::isPathTextSafe(path)) throw url_error::make(url_error::badURL);
  for (const auto& [name, value] : headers.fields())
    if (!isHeaderToken(name) || !isHeaderValueSafe(value)) throw url_error::make(url_error::badURL);

  // 2. The device's key. Only the bootstrap preamble and announcement carry its public key; in
  // private mode the key is checked the same way (the same failures, in the same order) without
  // the scalar multiplication that derives the public key, which the seal repeats anyway.
  std::string publicKey;
  if (bootstrap) {
    publicKey = devicePublicKey(keys);
  } else {
    AppCipher::Bytes raw = AppCipher::keyData(keys.privateKey);
    if (raw.size() != crypto::x25519KeySize) crypto::X25519PrivateKey::fromRaw(raw);
    crypto::cleanse(raw.data(), raw.size());
  }

  // 3. Token, by mode.
  std::string token;
  if (bootstrap) {
    if (!path.starts_with(std::string(prefix) + "auth/")) throw encryptionError("Sign in first.");
    boost::json::object announcement;
    announcement["device"] = keys.device;
    announcement["public"] = publicKey;
    std::string text = json::write(announcement);
    HTTPHeaders jsonType;
    jsonType.set("Content-Type", "application/json");
    co_await checkedExchange("/v1/auth/bootstrap", keys, keys.token, "POST",
                             Bytes(text.begin(), text.end()), std::move(jsonType), std::nullopt);
    token = keys.token;
  } else {
    const std::shared_ptr<const RoutingState> state = readRoutingState(keys);
    auto found = state->find("token");
    std::optional<std::string_view> stored;
    if (found != state->end()) stored = json::asString(found->value());
    if (!stored) throw encryptionError("Direct connection is not ready.");
    token = std::string(*stored);
  }

  // 4 to 7. Identifier, envelope, frame and seal.
  RPCPosting sealed = sealedPosting(path, method, body, headers, keys, bootstrap, publicKey);
  const std::string& id = sealed.id;
  const std::string& rpcPath = sealed.path;
  Bytes& posting = sealed.body;

  // 8. Size.
  std::size_t limit = bootstrap ? maximumBootstrapPosting : AppCipher::maximumPayload;
  if (posting.size() > limit) throw encryptionError("Use a smaller attachment chunk.");

  // 9. Deadline, on the monotonic clock so that a change of the system time neither cuts the
  // exchange short nor stretches it.
  const double deadline = clock::uptime() + timeout;

  // 10. Posting; its reply body is not read.
  {
    HTTPHeaders octets;
    octets.set("Content-Type", "application/octet-stream");
    co_await checkedExchange(rpcPath, keys, token, "POST", std::move(posting), std::move(octets),
                             timeout);
  }

  // 11 and 12. Poll until the answer is there.
  AppCipher::Unframed answer;
  for (;;) {
    if (!(clock::uptime() < deadline)) throw encryptionError(deadlineMessage);
    co_await checkCancellation();

    double budget = std::max(deadline - clock::uptime(), 0.1);
    long hold = std::clamp(static_cast<long>(std::trunc(budget)), 1L, 25L);
    HTTPHeaders wait;
    wait.set("X-Tamrel-Wait", std::to_string(hold));

    Reply poll;
    bool lateTimeOut = false;
    try {
      poll = co_await checkedExchange(rpcPath, keys, token, "GET", std::nullopt, std::move(wait),
                                      budget);
    } catch (const Error& error) {
      // A poll holds at least a second while its time-out may be shorter: near the deadline it
      // can end in a transport time-out, which then means the request ran out of time.
      if (!url_error::is(error, url_error::timedOut) || clock::uptime() < deadline) throw;
      lateTimeOut = true;
    }
    if (lateTimeOut) throw encryptionError(deadlineMessage);

    if (poll.second.statusCode == 202) {
      boost::json::value progress = json::parse(rpcTextOf(poll.first));
      const boost::json::object* object = json::asObject(progress);
      if (!object) throw encryptionError("Invalid workspace response.");
      std::optional<std::string_view> status;
      if (auto found = object->find("status"); found != object->end())
        status = json::asString(found->value());
      if (status == "queued" || status == "running") continue;
      throw encryptionError(interruptedMessage);
    }

    std::optional<std::string> contentType = poll.second.value("Content-Type");
    if (!contentType || !contentType->starts_with("application/octet-stream"))
      throw encryptionError("Expected an encrypted response.");
    answer = AppCipher::unframe(AppCipher::open(poll.first, id, keys));
    break;
  }

  std::optional<std::string_view> answerID;
  std::optional<std::int64_t> status;
  if (auto found = answer.metadata.find("id"); found != answer.metadata.end())
    answerID = json::asString(found->value());
  if (auto found = answer.metadata.find("status"); found != answer.metadata.end())
    status = json::asInt64(found->value());
  if (answerID != std::string_view(id) || !status)
    throw encryptionError("The response did not match.");
  // A status no HTTP response can carry is as broken as an unreadable reply.
  if (*status < 100 || *status > 599) throw encryptionError("Invalid encrypted response.");

  // The synthesised response, checked before the acknowledgement so that an answer which cannot
  // be delivered is not thrown away at the service either.
  HTTPResponse response;
  response.url = direct::serviceURL(built_in::serviceHost, path);
  response.statusCode = static_cast<int>(*status);
  response.allHeaderFields = jsonHeaders(answer.metadata);

  // 13. Acknowledge; whatever happens to the DELETE, the answer stands.
  try {
    co_await exchange(rpcPath, keys, token, "DELETE", std::nullopt, HTTPHeaders(), std::nullopt);
  } catch (...) {
  }

  // 14. The answer belongs to the connection it was asked under.
  ensureConnectionUnchanged(keys);

  co_return Reply{std::move(answer.body), std::move(response)};
}

}  // namespace tamrel
