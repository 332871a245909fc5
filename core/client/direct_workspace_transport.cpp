// Construction of the direct transport, its constants, and the two request forms every exchange
// with the service host follows: the authorised request and the account-auth request.

#include "core/client/direct_workspace_transport.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/app_cipher.hpp"
#include "core/client/direct_request_checks.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/net/curl_url_session.hpp"

namespace tamrel {

// Every caller gets this one transport, built with no session, so the constructor makes its own
// curl session on the shared event loop.
DirectWorkspaceTransport& DirectWorkspaceTransport::shared() {
  // A function-local static is initialised once, thread-safely, and lives until the process ends.
  static DirectWorkspaceTransport* instance = new DirectWorkspaceTransport();
  return *instance;
}

// These settings apply to the default session; exchange still sets each request's own time-out
// interval per call.
URLSessionConfiguration DirectWorkspaceTransport::sessionConfiguration() {
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = std::chrono::seconds(35);
  configuration.timeoutIntervalForResource = std::chrono::seconds(95);
  configuration.httpMaximumConnectionsPerHost = 8;
  // A 3xx answer reaches the caller as it is; its target is never contacted.
  configuration.redirects = RedirectPolicy::never;
  // The transfer stops as soon as a reply outgrows what any caller accepts.
  configuration.maximumReplyBytes = maximumReply;
  return configuration;
}

// An injected session is used as given, while a null one falls back to a curl session built from
// sessionConfiguration.
DirectWorkspaceTransport::DirectWorkspaceTransport(std::shared_ptr<URLSession> session)
    : session(session ? std::move(session)
                      : std::make_shared<CurlURLSession>(EventLoop::context(),
                                                         sessionConfiguration())) {}

// Each byte becomes two lowercase digits, high nibble first: 0xA3 gives digits[10] then digits[3],
// that is "a3". An empty span gives an empty string.
std::string DirectWorkspaceTransport::hexDigits(std::span<const std::uint8_t> digestOrCode) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digestOrCode.size() * 2);
  for (std::uint8_t byte : digestOrCode) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

// The table is built on the first call and shared afterwards. It maps each account action name to
// its field names, and actions without fields have an empty list.
const std::map<std::string, std::vector<std::string>>& DirectWorkspaceTransport::accountFields() {
  static const std::map<std::string, std::vector<std::string>> fields = {
      {"start", {"read", "send", "allowChanges"}},
      {"complete", {"state", "code", "error"}},
      {"cancel", {}},
      {"disconnect", {"confirmGoogleRevocation"}},
      {"connect-imap", {"host", "username", "password"}},
      {"connect-icloud", {"username", "password", "send"}},
      {"icloud-sending", {}},
      {"connect-sending", {"from", "host", "port", "username", "password"}},
      {"disconnect-sending", {}},
      {"connect-token", {"token", "creator", "creatorType"}},
  };
  return fields;
}

// The label's bytes are followed by one zero byte and built once. The returned span points into
// static storage, so it stays valid for the whole process.
std::span<const std::uint8_t> DirectWorkspaceTransport::proofDomain() {
  static const std::vector<std::uint8_t> domain = [] {
    std::vector<std::uint8_t> bytes(built_in::proofDomainLabel.begin(),
                                    built_in::proofDomainLabel.end());
    bytes.push_back(0);
    return bytes;
  }();
  return domain;
}

// The key is read with keyData and then fromRaw. The raw copy is cleansed once the key object
// holds it, and the public key is returned as standard base64.
std::string DirectWorkspaceTransport::devicePublicKey(const EncryptedCredentials& keys) {
  AppCipher::Bytes raw = AppCipher::keyData(keys.privateKey);
  crypto::X25519PrivateKey key = crypto::X25519PrivateKey::fromRaw(raw);
  crypto::cleanse(raw.data(), raw.size());
  return base64Encode(key.publicKey().rawRepresentation());
}

// The path check comes first, so a bad path throws badURL before the connection check and before
// any traffic. exchange and checkedExchange skip this check, because rpcRequest calls them with
// RPC paths it builds itself.
boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::authorizedRequest(
    std::string path, EncryptedCredentials keys, std::string token, std::string method,
    std::optional<Bytes> body, HTTPHeaders headers, std::optional<double> timeout) {
  direct::checkServicePath(path, prefix);
  co_return co_await exchange(std::move(path), std::move(keys), std::move(token),
                              std::move(method), std::move(body), std::move(headers), timeout);
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::exchange(
    std::string path, EncryptedCredentials keys, std::string token, std::string method,
    std::optional<Bytes> body, HTTPHeaders headers, std::optional<double> timeout) {
  URLRequest request(direct::serviceURL(built_in::serviceHost, path));
  request.httpMethod = std::move(method);
  // With no time-out the request gets 60 seconds. timeoutInterval rounds to milliseconds with a
  // floor of 1 ms, so 0.0004 s becomes 1 ms.
  request.timeoutInterval = direct::timeoutInterval(timeout.value_or(60.0));
  request.httpBody = std::move(body);
  request.setValue("Bearer " + token, "Authorization");
  for (const auto& [name, value] : headers.fields()) request.setValue(value, name);
  // Header names and values that could break the request apart are refused before anything is
  // read or sent (the session would refuse them too, but only after the connection check).
  validateRequest(request);

  // A request made under a connection that has since been replaced is refused here, before it is
  // sent.
  ensureConnectionUnchanged(keys);

  Reply reply;
  bool oversize = false;
  // A reply that outgrows maximumReply ends the transfer with dataLengthExceedsMaximum. Only that
  // error is kept and reported below as an invalid response; any other error propagates unchanged.
  try {
    reply = co_await session->data(std::move(request));
  } catch (const Error& error) {
    if (!url_error::is(error, url_error::dataLengthExceedsMaximum)) throw;
    oversize = true;
  }

  // A reply that arrives for a connection that was replaced meanwhile is dropped.
  ensureConnectionUnchanged(keys);
  // The body is measured again as well, so the limit holds whatever session delivered it. The
  // connection check runs first, so a replaced connection's error takes precedence over the size
  // error.
  if (oversize || reply.first.size() > maximumReply)
    throw encryptionError("Invalid workspace response.");
  co_return reply;
}

// This does the same as exchange and then checks the workspace status, so a failing status throws
// while a passing reply is returned whole.
boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::checkedExchange(
    std::string path, EncryptedCredentials keys, std::string token, std::string method,
    std::optional<Bytes> body, HTTPHeaders headers, std::optional<double> timeout) {
  Reply reply = co_await exchange(std::move(path), std::move(keys), std::move(token),
                                  std::move(method), std::move(body), std::move(headers), timeout);
  checkWorkspaceStatus(reply.second);
  co_return reply;
}

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::accountAuthRequest(
    std::string action, std::string method, Bytes body, EncryptedCredentials keys) {
  RoutingState state = loadRoutingState(keys);

  // The direct session token while it is unexpired, else the connection token.
  std::string token = keys.token;
  std::optional<double> expires;
  if (auto found = state.find("expires"); found != state.end())
    expires = json::asNumber(found->value());
  // The session token is used only while its expiry is strictly later than now; with expires one
  // second in the past, the connection token is sent. A missing or non-string stored token also
  // leaves the connection token.
  if (expires && *expires > clock::now()) {
    if (auto found = state.find("token"); found != state.end()) {
      if (auto stored = json::asString(found->value())) token = std::string(*stored);
    }
  }

  boost::json::object value;
  // An empty body sends an empty object as the value. Non-empty text must parse to a JSON object,
  // and an array such as "[1]" is refused.
  if (!body.empty()) {
    boost::json::value parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed.is_object()) throw encryptionError("Invalid workspace response.");
    value = std::move(parsed.get_object());
  }

  boost::json::object request;
  request["device"] = keys.device;
  request["public"] = devicePublicKey(keys);
  request["action"] = action;
  request["method"] = method;
  request["value"] = std::move(value);
  std::string text = json::write(request);
  // The limit is measured on the serialised request, after the device's public key has been added.
  if (text.size() > maximumAccountRequest) throw encryptionError("Account request is too large.");

  HTTPHeaders headers;
  headers.set("Content-Type", "application/json");
  // The path is prefix followed by "account-auth", so it passes checkServicePath's prefix test.
  co_return co_await authorizedRequest(std::string(prefix) + "account-auth", std::move(keys),
                                       std::move(token), "POST", Bytes(text.begin(), text.end()),
                                       std::move(headers), std::nullopt);
}

}  // namespace tamrel
