/*
 * Stores byte blobs in the system keychain as generic passwords under the built-in service, keyed
 * by account name, and converts a connection record to and from JSON. Saving tries an update first
 * and adds the item only when none exists. Decoding requires the version and the five string
 * fields. The optional psk, enrolled and accountID count as absent when missing or null, and
 * encoding omits them when unset, so a record round-trips.
 */
#include "core/client/connection_record_interim.hpp"

#include <boost/json/object.hpp>

#include "core/client/built_in.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

// The base attributes shared by load and save: item class, service and account.
KeychainAttributes EncryptedKeychain::query(std::string_view name) {
  return {{kSecClass, std::string(kSecClassGenericPassword)},
          {kSecAttrService, std::string(built_in::keychainService)},
          {kSecAttrAccount, std::string(name)}};
}

// No item gives nullopt, as does a result that is not bytes. Any other keychain failure throws.
std::optional<std::vector<std::uint8_t>> EncryptedKeychain::load(std::string_view name) {
  KeychainAttributes q = query(name);
  q[kSecReturnData] = true;
  q[kSecMatchLimit] = std::string(kSecMatchLimitOne);
  std::optional<KeychainResult> result;
  OSStatus status = SecItemCopyMatching(q, &result);
  if (status == errSecItemNotFound) return std::nullopt;
  if (status != errSecSuccess) throw encryptionError("Unlock this device to access your encryption keys.");
  if (!result || !std::holds_alternative<KeychainBytes>(*result)) return std::nullopt;
  return std::get<KeychainBytes>(*result);
}

// The accessibility attribute is written on both the update and the add path.
void EncryptedKeychain::save(std::span<const std::uint8_t> bytes, std::string_view account) {
  KeychainAttributes attributes{
      {kSecValueData, KeychainBytes(bytes.begin(), bytes.end())},
      {kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)}};
  // Only errSecItemNotFound falls through to adding; any other failed update throws.
  OSStatus status = SecItemUpdate(query(account), attributes);
  if (status == errSecSuccess) return;
  if (status != errSecItemNotFound) throw encryptionError("Could not update the device key.");
  KeychainAttributes add = query(account);
  add.insert(attributes.begin(), attributes.end());
  if (SecItemAdd(add) != errSecSuccess) throw encryptionError("Could not securely save the device key.");
}

namespace {
// Throws a coding error when the key is missing or its value is not a string.
std::string requiredString(const boost::json::object& o, std::string_view key) {
  auto found = o.find(key);
  if (found == o.end() || !found->value().is_string())
    throw Error("TamrelCoding", 1, "Missing or mistyped key " + std::string(key));
  return std::string(found->value().get_string());
}
}  // namespace

EncryptedCredentials decodeConnectionRecord(std::span<const std::uint8_t> bytes) {
  boost::json::value v =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const boost::json::object* o = json::asObject(v);
  if (!o) throw Error("TamrelCoding", 1, "Not an object");
  EncryptedCredentials r;
  auto version = o->find("version");
  // The version must be an integer as json::asInt64 accepts it.
  if (version == o->end() || !json::asInt64(version->value()))
    throw Error("TamrelCoding", 1, "Missing or mistyped key version");
  r.version = *json::asInt64(version->value());
  r.device = requiredString(*o, "device");
  r.relay = requiredString(*o, "relay");
  r.token = requiredString(*o, "token");
  r.serverKey = requiredString(*o, "serverKey");
  r.privateKey = requiredString(*o, "privateKey");
  // A non-null psk or accountID must be a string, or requiredString throws.
  if (auto f = o->find("psk"); f != o->end() && !f->value().is_null()) r.psk = requiredString(*o, "psk");
  // as_bool throws when "enrolled" is not null and not a boolean.
  if (auto f = o->find("enrolled"); f != o->end() && !f->value().is_null()) r.enrolled = f->value().as_bool();
  if (auto f = o->find("accountID"); f != o->end() && !f->value().is_null())
    r.accountID = requiredString(*o, "accountID");
  return r;
}

std::string encodeConnectionRecord(const EncryptedCredentials& r) {
  boost::json::object o;
  o["version"] = r.version;
  o["device"] = r.device;
  o["relay"] = r.relay;
  o["token"] = r.token;
  o["serverKey"] = r.serverKey;
  o["privateKey"] = r.privateKey;
  if (r.psk) o["psk"] = *r.psk;
  if (r.enrolled) o["enrolled"] = *r.enrolled;
  if (r.accountID) o["accountID"] = *r.accountID;
  return json::write(o);
}

}  // namespace tamrel
