// Invitation pairing: the invitation link, the sealed pair packet, and completion through the
// bootstrap exchange of the direct transport.
//
// The pair packet is kept in the keychain so that a completion cut short (the process ends, the
// network fails) resends the very same sealed bytes. It is stored together with a fingerprint of
// the keys it was built for (device key, pre-shared key, service key, pairing identifier): a
// packet built for other keys, as a repeated invitation for the same device leaves behind, is
// never sent; a new one is built in its place.
//
// An answer whose final record still carries a pre-shared key is refused, and the refusal is
// kept with the packet: the service has paired the device's key by then, so completing the same
// invitation again could only repeat the exchange and fail again. Every later completion of it
// fails at once with the same error, until a new invitation or a reset replaces it.

#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/app_cipher.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/model/coding.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/secure_bytes.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/sec_item.hpp"
#include "platform/net/url.hpp"

namespace tamrel {

namespace {

constexpr std::string_view expiredOrInvalidInvitation =
    "This invitation has expired or is invalid.";
constexpr std::string_view pairingFailed = "Pairing could not be completed.";

std::string_view invitationTextOf(const std::vector<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const std::uint8_t> invitationBytesOf(std::string_view text) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size());
}

bool isLinkSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The record's 32-digit device identifier written as a UUID (8-4-4-4-12).
std::string pairingIdentifier(std::string_view device) {
  std::string id;
  std::size_t at = 0;
  for (std::size_t group : {8, 4, 4, 4, 12}) {
    if (!id.empty()) id.push_back('-');
    if (at < device.size()) id.append(device.substr(at, group));
    at += group;
  }
  return id;
}

// The keys a pair packet is bound to, as a digest: a packet opens at the service and pairs the
// right key only when all of them are the same.
std::string packetFingerprint(std::string_view publicKey, const EncryptedCredentials& record,
                              std::string_view pairingID) {
  std::string material = "pair-packet-v1\n";
  material += publicKey;
  material += '\n';
  material += record.psk.value_or("");
  material += '\n';
  material += record.serverKey;
  material += '\n';
  material += pairingID;
  std::string digest = sha256Hex(material);
  crypto::cleanse(material.data(), material.size());
  return digest;
}

void saveText(std::string_view text, std::string_view item) {
  EncryptedKeychain::save(invitationBytesOf(text), item);
}

struct StoredPacket {
  Bytes packet;
  bool refused = false;  // its answer was refused: the invitation is not completed again
};

// The stored packet when it was built for `fingerprint`; none otherwise (absent, built for other
// keys, or not in the stored form).
std::optional<StoredPacket> storedPacket(std::string_view item, std::string_view fingerprint) {
  std::optional<std::vector<std::uint8_t>> stored = EncryptedKeychain::load(item);
  if (!stored) return std::nullopt;
  boost::json::value parsed;
  try {
    parsed = json::parse(invitationTextOf(*stored));
  } catch (const Error&) {
    return std::nullopt;
  }
  const boost::json::object* object = json::asObject(parsed);
  if (!object) return std::nullopt;
  auto keys = object->find("keys");
  auto packet = object->find("packet");
  if (keys == object->end() || packet == object->end()) return std::nullopt;
  if (json::asString(keys->value()) != fingerprint) return std::nullopt;
  std::optional<std::string_view> text = json::asString(packet->value());
  std::optional<Bytes> bytes = text ? base64Decode(*text) : std::nullopt;
  if (!bytes) return std::nullopt;
  auto refused = object->find("refused");
  return StoredPacket{std::move(*bytes),
                      refused != object->end() && json::asBool(refused->value()) == true};
}

// Stores `packet` as the one built for `fingerprint`, marked refused or not.
void storePacket(std::string_view item, std::string_view fingerprint, const Bytes& packet,
                 bool refused) {
  boost::json::object stored;
  stored["keys"] = fingerprint;
  stored["packet"] = base64Encode(packet);
  if (refused) stored["refused"] = true;
  saveText(json::write(stored), item);
}

void deleteInvitationItem(std::string_view item) {
  SecItemDelete(EncryptedKeychain::query(item));
}

}  // namespace

boost::asio::awaitable<void> EncryptedTransport::acceptInvitation(std::string link) {
  // 1. The link without surrounding white space and line breaks.
  std::size_t first = 0, last = link.size();
  while (first < last && isLinkSpace(link[first])) ++first;
  while (last > first && isLinkSpace(link[last - 1])) --last;
  std::string_view trimmed = std::string_view(link).substr(first, last - first);

  // 2 to 6.
  std::optional<URL> url = URL::parse(trimmed);
  if (!url || url->scheme() != "tamrel" || url->host() != std::optional<std::string>("pair"))
    throw encryptionError(expiredOrInvalidInvitation);
  const std::string& text = url->absoluteString();
  std::size_t hash = text.find('#');
  if (hash == std::string::npos) throw encryptionError(expiredOrInvalidInvitation);
  std::string fragment = text.substr(hash + 1);
  for (char& c : fragment) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (fragment.size() % 4 != 0) fragment.push_back('=');
  std::optional<std::vector<std::uint8_t>> decoded = base64Decode(fragment);
  if (!decoded) throw encryptionError(expiredOrInvalidInvitation);

  // A fragment that decodes but is not JSON fails with the parser's error.
  boost::json::value parsed = json::parse(invitationTextOf(*decoded));
  if (!parsed.is_object()) throw encryptionError(expiredOrInvalidInvitation);
  boost::json::object& object = parsed.get_object();
  auto expires = object.find("expires");
  std::optional<double> expiry;
  if (expires != object.end()) expiry = json::asNumber(expires->value());
  if (!expiry || !(*expiry > clock::now())) throw encryptionError(expiredOrInvalidInvitation);
  auto psk = object.find("psk");
  if (psk == object.end() || !psk->value().is_string())
    throw encryptionError(expiredOrInvalidInvitation);

  // 7. The device's own key pair; a key in the link is never used.
  {
    crypto::X25519PrivateKey key = crypto::X25519PrivateKey::generate();
    crypto::SecureBytes raw = key.rawRepresentation();
    object["privateKey"] = base64Encode(std::span<const std::uint8_t>(raw.data(), raw.size()));
  }

  // 8. The invitation record.
  std::string serialised = json::write(object);
  EncryptedCredentials record = coding::decode<EncryptedCredentials>(serialised);
  crypto::cleanse(serialised.data(), serialised.size());
  record.validate();

  // 9. A new pairing generation: a completion of an older invitation stops at its next check.
  ++generation;
  if (pairing) pairing->cancel();
  pairing.reset();
  pairingID.reset();

  // 10. Any packet left for this device was built for other keys; the record replaces the stored
  // one.
  deleteInvitationItem(keychain_item::pairPacket(record.device));
  saveText(coding::encode(record), keychain_item::connection);

  // 11. Completed as the registered pairing, so a request arriving meanwhile joins it.
  co_await runPairing(std::move(record));
}

boost::asio::awaitable<EncryptedCredentials> EncryptedTransport::completeInvitation(
    EncryptedCredentials record) {
  // 1.
  const std::int64_t gen = generation;

  // 2. The device's key pair.
  std::string publicKey;
  {
    AppCipher::Bytes raw = AppCipher::keyData(record.privateKey);
    crypto::X25519PrivateKey key = crypto::X25519PrivateKey::fromRaw(raw);
    crypto::cleanse(raw.data(), raw.size());
    publicKey = base64Encode(key.publicKey().rawRepresentation());
  }

  // 3.
  const std::string pairingID = pairingIdentifier(record.device);

  // 4 and 5. The packet built for these keys, or a new one, stored before it is sent.
  const std::string item = keychain_item::pairPacket(record.device);
  const std::string fingerprint = packetFingerprint(publicKey, record, pairingID);
  std::optional<StoredPacket> stored = storedPacket(item, fingerprint);
  if (stored && stored->refused) throw encryptionError(pairingFailed);
  std::optional<Bytes> packet;
  if (stored) packet = std::move(stored->packet);
  if (!packet) {
    boost::json::object body;
    body["publicKey"] = publicKey;
    std::string bodyText = json::write(body);
    boost::json::object metadata;
    metadata["id"] = pairingID;
    metadata["timestamp"] = clock::now();
    metadata["path"] = "/pair";
    metadata["method"] = "POST";
    metadata["headers"] = boost::json::object();
    Bytes frame = AppCipher::frame(metadata, invitationBytesOf(bodyText));
    packet = AppCipher::seal(frame, pairingID, record);
    storePacket(item, fingerprint, *packet, false);
  }

  // 6. (Made outside the try block: GCC 12 destroys temporaries of a co_await expression inside
  // a try block twice.)
  auto exchange = direct->completePairing(*packet, record, pairingID);
  std::optional<Bytes> answer;
  std::exception_ptr failure;
  try {
    answer = co_await std::move(exchange);
  } catch (...) {
    failure = std::current_exception();
  }

  // 7. Superseded by a newer invitation or a reset, or cancelled: nothing is stored. This wins
  // over a failure of the exchange too, which the reset itself may have caused (the record it
  // polls with is gone).
  bool cancelled = co_await isCancelled();
  if (cancelled || generation != gen) throw CancellationError();
  if (failure) std::rethrow_exception(failure);

  // 8 and 9.
  AppCipher::Unframed opened = AppCipher::unframe(AppCipher::open(*answer, pairingID, record));
  std::optional<std::string_view> id;
  std::optional<std::int64_t> status;
  if (auto found = opened.metadata.find("id"); found != opened.metadata.end())
    id = json::asString(found->value());
  if (auto found = opened.metadata.find("status"); found != opened.metadata.end())
    status = json::asInt64(found->value());
  if (id != std::string_view(pairingID) || status != 200) throw encryptionError(pairingFailed);
  boost::json::value body = json::parse(invitationTextOf(opened.body));
  if (!body.is_object()) throw encryptionError(pairingFailed);

  // 10. The final record keeps the device's key pair. A record that still carries a pre-shared
  // key would send every later request back into pairing: it counts as a failed pairing, and
  // this invitation is not completed again (see the top of this file).
  boost::json::object& fields = body.get_object();
  fields["privateKey"] = record.privateKey;
  std::string serialised = json::write(fields);
  EncryptedCredentials completed = coding::decode<EncryptedCredentials>(serialised);
  crypto::cleanse(serialised.data(), serialised.size());
  if (completed.psk) {
    try {
      storePacket(item, fingerprint, *packet, true);
    } catch (const std::exception&) {
      // Unrecorded, the refusal costs one more exchange on a later request; it is still made.
    }
    throw encryptionError(pairingFailed);
  }
  completed.validate();

  // 11 to 13.
  saveText(coding::encode(completed), keychain_item::connection);
  co_await direct->cancelPairing(completed, pairingID);
  co_return completed;
}

}  // namespace tamrel
