#pragma once
// Generic-password items shared by every process of the user, behind the keychain's dictionary
// interface: a query or an attribute set is a dictionary of the keys below, and each call answers
// a status code with the platform's values.
//
// Items are keyed by (service, account, access group) and replaced whole by every write. Each call
// is one atomic step of the store; nothing locks across calls. A write is visible to every
// process as soon as the call returns, and the last writer wins.
//
// Access groups: the process may use the groups of its configuration (see keychain.hpp). A query
// without `kSecAttrAccessGroup` matches items of any of them; an add without one stores the item
// in the first. Naming a group outside the list fails with `errSecMissingEntitlement`.
//
// An add of an item that already exists replaces it whole, as an update would, instead of
// failing with `errSecDuplicateItem`: two processes that both found the item missing and both
// add it then both succeed, and the later one wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamrel {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
// A query or attribute set with a missing, unknown or wrongly typed entry.
inline constexpr OSStatus errSecParam = -50;
// The store could not be read or written (database failure).
inline constexpr OSStatus errSecIO = -36;
// The keychain is not configured or its storage cannot be opened.
inline constexpr OSStatus errSecNotAvailable = -25291;
// Never returned by this store (an add replaces an existing item); kept so callers can map it.
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
// The device is locked: no item can be read or written.
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
// An access group that the process may not use, or a process without any access group.
inline constexpr OSStatus errSecMissingEntitlement = -34018;

using KeychainBytes = std::vector<std::uint8_t>;
using KeychainValue = std::variant<bool, std::string, KeychainBytes>;
// A query, an attribute set or a returned attribute dictionary.
using KeychainAttributes = std::map<std::string, KeychainValue, std::less<>>;
// What `SecItemCopyMatching` returns: the item's bytes (`kSecReturnData` alone) or its attribute
// dictionary (`kSecReturnAttributes`, with `kSecValueData` when the data was asked for as well).
using KeychainResult = std::variant<KeychainBytes, KeychainAttributes>;

// Dictionary keys.
inline constexpr char kSecClass[] = "class";
inline constexpr char kSecAttrService[] = "service";
inline constexpr char kSecAttrAccount[] = "account";
inline constexpr char kSecAttrAccessGroup[] = "accessGroup";
inline constexpr char kSecAttrAccessible[] = "accessible";
inline constexpr char kSecValueData[] = "valueData";
inline constexpr char kSecReturnData[] = "returnData";
inline constexpr char kSecReturnAttributes[] = "returnAttributes";
inline constexpr char kSecMatchLimit[] = "matchLimit";

// Values.
inline constexpr char kSecClassGenericPassword[] = "genericPassword";
inline constexpr char kSecMatchLimitOne[] = "one";
// Accessibility recorded with an item. An add without `kSecAttrAccessible` records
// `kSecAttrAccessibleWhenUnlocked`.
inline constexpr char kSecAttrAccessibleWhenUnlocked[] = "whenUnlocked";
inline constexpr char kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly[] =
    "afterFirstUnlockThisDeviceOnly";

// Finds one item. Query keys: `kSecClass` (required, `kSecClassGenericPassword`),
// `kSecAttrService`, `kSecAttrAccount` and `kSecAttrAccessGroup` (each optional: absent matches
// any), `kSecReturnData`, `kSecReturnAttributes`, `kSecMatchLimit` (only `kSecMatchLimitOne`).
// Of several matches the one in the earliest configured group wins, then the lowest service and
// account. `result` (may be null) receives the requested value; nothing when nothing was requested.
OSStatus SecItemCopyMatching(const KeychainAttributes& query,
                             std::optional<KeychainResult>* result);

// Stores an item. Keys: `kSecClass` (required), `kSecAttrService`, `kSecAttrAccount` (absent
// means ""), `kSecAttrAccessGroup` (absent: the first configured group), `kSecValueData` (absent
// means no bytes), `kSecAttrAccessible`. An existing item with the same key is replaced whole.
OSStatus SecItemAdd(const KeychainAttributes& attributes);

// Replaces the bytes and/or the accessibility of every item that `query` matches (query keys as
// for `SecItemCopyMatching`, without the return keys). `attributesToUpdate` holds
// `kSecValueData` and/or `kSecAttrAccessible`. `errSecItemNotFound` when nothing matched.
OSStatus SecItemUpdate(const KeychainAttributes& query,
                       const KeychainAttributes& attributesToUpdate);

// Deletes every item that `query` matches. `errSecItemNotFound` when nothing matched.
OSStatus SecItemDelete(const KeychainAttributes& query);

}  // namespace tamrel
