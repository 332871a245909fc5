// The host app's connection operations: owner pairing through the workspace host's own web API,
// provisioning of a device-made record, account requests, enrolment marking, and reset.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/built_in.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/model/coding.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/secure_bytes.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/sec_item.hpp"

namespace tamrel {

namespace {

constexpr std::string_view ownerOnly =
    "Your owner-only private connection is unavailable. Use a pairing QR or Discord login "
    "instead.";
constexpr std::string_view ownerLabel = "Tamrel iPhone";

std::string_view textOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes ownerBytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

void saveRecord(const EncryptedCredentials& record) {
  std::string text = coding::encode(record);
  EncryptedKeychain::save(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          keychain_item::connection);
  crypto::cleanse(text.data(), text.size());
}

// A missing item is no error: the status is ignored.
void deleteItem(std::string_view item) {
  SecItemDelete(EncryptedKeychain::query(item));
}

URL workspaceURL(std::string_view path) {
  std::optional<URL> url = URL::parse(std::string(built_in::workspaceOrigin) + std::string(path));
  if (!url) throw url_error::make(url_error::badURL);
  return *url;
}

// The body of a status-200 JSON object answer, else none.
std::optional<boost::json::object> objectAnswer(const std::pair<Bytes, HTTPResponse>& reply) {
  if (reply.second.statusCode != 200) return std::nullopt;
  boost::json::value parsed = json::parse(textOf(reply.first));
  if (!parsed.is_object()) return std::nullopt;
  return std::move(parsed.get_object());
}

std::string base64Key(const crypto::X25519PrivateKey& key) {
  crypto::SecureBytes raw = key.rawRepresentation();
  return base64Encode(std::span<const std::uint8_t>(raw.data(), raw.size()));
}

// An account action names one path segment: lower-case letters, digits and "-".
bool isAccountAction(std::string_view action) {
  return !action.empty() && std::all_of(action.begin(), action.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

boost::asio::awaitable<EncryptedCredentials> EncryptedTransport::pairOwner() {
  // 1.
  const std::int64_t gen = generation;

  // 2. The key that owner pairing offers, made once and reused by every later attempt.
  std::optional<crypto::X25519PrivateKey> pending;
  if (std::optional<std::vector<std::uint8_t>> stored =
          EncryptedKeychain::load(keychain_item::pendingKey)) {
    pending = crypto::X25519PrivateKey::fromRaw(*stored);
    crypto::cleanse(stored->data(), stored->size());
  } else {
    pending = crypto::X25519PrivateKey::generate();
    crypto::SecureBytes raw = pending->rawRepresentation();
    EncryptedKeychain::save(std::span<const std::uint8_t>(raw.data(), raw.size()),
                            keychain_item::pendingKey);
  }

  // 3. From here on every failure reads the same. (The exchange is made outside the try block:
  // GCC 12 destroys temporaries of a co_await expression inside a try block twice.)
  auto exchange = ownerExchange(gen, std::move(*pending));
  std::optional<EncryptedCredentials> record;
  try {
    record = co_await std::move(exchange);
  } catch (...) {
    throw encryptionError(ownerOnly);
  }
  // 12.
  co_return std::move(*record);
}

boost::asio::awaitable<EncryptedCredentials> EncryptedTransport::ownerExchange(
    std::int64_t gen, crypto::X25519PrivateKey pending) {
  // 4 and 5. The workspace host's session token.
  URLRequest sessionRequest(workspaceURL("/api/mobile/v1/session"));
  sessionRequest.timeoutInterval = std::chrono::seconds(5);
  std::pair<Bytes, HTTPResponse> first = co_await session->data(std::move(sessionRequest));
  bool cancelled = co_await isCancelled();
  if (cancelled || generation != gen) throw CancellationError();
  std::optional<boost::json::object> sessionAnswer = objectAnswer(first);
  if (!sessionAnswer) throw encryptionError(ownerOnly);
  auto token = sessionAnswer->find("token");
  if (token == sessionAnswer->end() || !token->value().is_string())
    throw encryptionError(ownerOnly);

  // 6 and 7. The pairing itself.
  boost::json::object offer;
  offer["publicKey"] = base64Encode(pending.publicKey().rawRepresentation());
  offer["label"] = ownerLabel;
  URLRequest pairRequest(workspaceURL("/api/mobile-pair/pair"));
  pairRequest.httpMethod = "POST";
  pairRequest.timeoutInterval = std::chrono::seconds(10);
  pairRequest.setValue("application/json", "Content-Type");
  pairRequest.setValue(built_in::workspaceOrigin, "Origin");
  pairRequest.setValue(std::string(token->value().get_string()), "X-Dashboard-Token");
  pairRequest.httpBody = ownerBytesOf(json::write(offer));
  std::pair<Bytes, HTTPResponse> second = co_await session->data(std::move(pairRequest));
  cancelled = co_await isCancelled();
  if (cancelled || generation != gen) throw CancellationError();
  std::optional<boost::json::object> fields = objectAnswer(second);
  if (!fields) throw encryptionError(ownerOnly);

  // 8 to 10. The device keeps its own key, whatever the workspace sent.
  (*fields)["privateKey"] = base64Key(pending);
  std::string text = json::write(*fields);
  EncryptedCredentials record = coding::decode<EncryptedCredentials>(text);
  crypto::cleanse(text.data(), text.size());
  record.validate();

  // 11.
  saveRecord(record);
  co_return record;
}

boost::asio::awaitable<Bytes> EncryptedTransport::provision(std::string label) {
  // 1 and 2. A stored record is used as it is; without one the device makes its own.
  std::optional<EncryptedCredentials> record = storedCredentials();
  if (!record) {
    EncryptedCredentials made;
    made.version = 1;
    std::string device = UUID::make().lowercaseString();
    std::erase(device, '-');
    made.device = std::move(device);
    made.relay = std::string(built_in::relayAddress);
    {
      // The token is the raw bytes of a fresh private key, used for nothing else.
      crypto::SecureBytes raw = crypto::X25519PrivateKey::generate().rawRepresentation();
      made.token = base64URLEncode(std::span<const std::uint8_t>(raw.data(), raw.size()));
    }
    made.serverKey = std::string(built_in::defaultServerKey);
    made.privateKey = base64Key(crypto::X25519PrivateKey::generate());
    made.enrolled = false;
    saveRecord(made);
    record = std::move(made);
  }

  // 3 and 4.
  if (record->enrolled == false) {
    boost::json::object body;
    body["label"] = label;
    co_return co_await accountRequest("prepare", "POST", std::move(body));
  }
  co_return co_await accountRequest("state", "GET", std::nullopt);
}

boost::asio::awaitable<Bytes> EncryptedTransport::accountRequest(
    std::string action, std::string method, std::optional<boost::json::object> json) {
  // The action becomes a path segment: nothing that could change the path gets in.
  if (!isAccountAction(action)) throw url_error::make(url_error::badURL);

  // 1 and 2.
  URLRequest request(workspaceURL("/api/mobile/v1/auth/" + action));
  request.timeoutInterval = std::chrono::seconds(60);
  request.httpMethod = std::move(method);
  if (json) {
    request.httpBody = ownerBytesOf(json::write(*json));
    request.setValue("application/json", "Content-Type");
  }

  // 3 to 5.
  Reply reply = co_await data(std::move(request));
  if (reply.second.statusCode >= 200 && reply.second.statusCode <= 299)
    co_return std::move(reply.first);
  std::optional<std::string> message;
  try {
    boost::json::value parsed = json::parse(textOf(reply.first));
    if (const boost::json::object* object = json::asObject(parsed)) {
      if (auto found = object->find("error"); found != object->end())
        if (auto text = json::asString(found->value())) message = std::string(*text);
    }
  } catch (const Error&) {
  }
  throw encryptionError(message.value_or("Could not complete account request."));
}

void EncryptedTransport::markEnrolled(std::string accountID) {
  std::optional<EncryptedCredentials> record = storedCredentials();
  if (!record) throw url_error::make(url_error::userAuthenticationRequired);
  record->enrolled = true;
  record->accountID = std::move(accountID);
  saveRecord(*record);
}

void EncryptedTransport::reset() {
  // 1 and 2. Work under way fails at its next generation check.
  ++generation;
  if (pairing) pairing->cancel();
  pairing.reset();
  pairingID.reset();

  // 3 and 4. The record's routing state (its account and "pending") and its pair packet.
  std::optional<EncryptedCredentials> record;
  try {
    record = storedCredentials();
  } catch (...) {
  }
  if (record) {
    std::set<std::string> names = {keychain_item::routingState(record->device, record->accountID),
                                   keychain_item::routingState(record->device, std::nullopt)};
    for (const std::string& name : names) deleteItem(name);
    deleteItem(keychain_item::pairPacket(record->device));
  }

  // 5.
  for (std::string_view item : {keychain_item::connection, keychain_item::pendingKey,
                                keychain_item::invitePacket, keychain_item::widgetSnapshot})
    deleteItem(item);
}

}  // namespace tamrel
