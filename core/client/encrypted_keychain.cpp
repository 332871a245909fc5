#include "core/client/encrypted_keychain.hpp"

#include <cstdint>
#include <map>

#include <boost/json/value.hpp>

#include "core/client/built_in.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/bundle/bundle_info.hpp"

namespace tamrel {

namespace keychain_item {

std::string pairPacket(std::string_view device) {
  std::string name(pairPacketPrefix);
  name += device;
  return name;
}

std::string routingState(std::string_view device, const std::optional<std::string>& accountID) {
  // Read several times for every request: the name is built in one allocation.
  const std::string_view account = accountID ? std::string_view(*accountID) : "pending";
  std::string name;
  name.reserve(routingStatePrefix.size() + device.size() + 1 + account.size());
  name += routingStatePrefix;
  name += device;
  name += ':';
  name += account;
  return name;
}

}  // namespace keychain_item

namespace {

// The access group from the bundle information; a value that is not a string, or that still holds
// an unexpanded build variable, is no group at all.
std::optional<std::string> accessGroup() {
  const std::optional<boost::json::value> value = BundleInfo::mainValue("TamrelKeychainAccessGroup");
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view group = value->get_string();
  if (group.find("$(") != std::string_view::npos) return std::nullopt;
  return std::string(group);
}

// The access group, read from the bundle information again only when that has changed.
const std::optional<std::string>& currentAccessGroup() {
  struct Known {
    std::optional<std::uint64_t> version;
    std::optional<std::string> group;
  };
  thread_local Known known;
  // The version before the value: a change in between makes the next call read again.
  const std::uint64_t version = BundleInfo::mainVersion();
  if (known.version != version) known = Known{version, accessGroup()};
  return known.group;
}

KeychainAttributes saveAttributes(std::span<const std::uint8_t> data) {
  return {{kSecValueData, KeychainBytes(data.begin(), data.end())},
          {kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)}};
}

// The query of `item` in `group` (none: no group given).
KeychainAttributes itemQuery(std::string_view item, const std::optional<std::string>& group) {
  KeychainAttributes query{{kSecClass, std::string(kSecClassGenericPassword)},
                           {kSecAttrService, std::string(built_in::keychainService)},
                           {kSecAttrAccount, std::string(item)}};
  if (group) query[kSecAttrAccessGroup] = *group;
  return query;
}

// Most read queries a thread keeps (the items a process reads are a handful).
constexpr std::size_t keptReadQueries = 16;

// The query that reads `item`'s bytes under the current access group. A request reads a few items
// several times each, and the query is the same dictionary every time while the group is: each
// thread keeps the queries it built, and builds one again when the group changed.
const KeychainAttributes& readQuery(std::string_view item) {
  struct Kept {
    std::optional<std::string> group;
    KeychainAttributes query;
  };
  thread_local std::map<std::string, Kept, std::less<>> kept;
  const std::optional<std::string>& group = currentAccessGroup();
  auto found = kept.find(item);
  if (found != kept.end() && found->second.group == group) return found->second.query;
  KeychainAttributes request = itemQuery(item, group);
  request[kSecReturnData] = true;
  request[kSecMatchLimit] = std::string(kSecMatchLimitOne);
  if (found == kept.end()) {
    if (kept.size() >= keptReadQueries) kept.clear();
    found = kept.emplace(std::string(item), Kept{}).first;
  }
  found->second = Kept{group, std::move(request)};
  return found->second.query;
}

}  // namespace

KeychainAttributes EncryptedKeychain::query(std::string_view item) {
  return itemQuery(item, currentAccessGroup());
}

std::optional<std::vector<std::uint8_t>> EncryptedKeychain::load(std::string_view item) {
  std::optional<KeychainResult> result;
  const OSStatus status = SecItemCopyMatching(readQuery(item), &result);
  if (status == errSecSuccess) {
    // Anything but bytes counts as no item.
    if (result && std::holds_alternative<KeychainBytes>(*result)) return std::get<KeychainBytes>(std::move(*result));
    return std::nullopt;
  }
  if (status == errSecItemNotFound) return std::nullopt;
  throw encryptionError("Unlock this device to access your encryption keys.");
}

void EncryptedKeychain::save(std::span<const std::uint8_t> data, std::string_view account) {
  const KeychainAttributes itemQuery = query(account);
  const KeychainAttributes attributes = saveAttributes(data);
  OSStatus status = SecItemUpdate(itemQuery, attributes);
  if (status == errSecSuccess) return;
  if (status != errSecItemNotFound) throw encryptionError("Could not update the device key.");

  KeychainAttributes item = itemQuery;
  item.insert(attributes.begin(), attributes.end());
  status = SecItemAdd(item);
  if (status == errSecSuccess) return;
  if (status == errSecDuplicateItem) {
    // Another process added the item between our update and add: it exists now, so this save
    // replaces its bytes as any later writer would.
    if (SecItemUpdate(itemQuery, attributes) == errSecSuccess) return;
    throw encryptionError("Could not update the device key.");
  }
  throw encryptionError("Could not securely save the device key.");
}

}  // namespace tamrel
