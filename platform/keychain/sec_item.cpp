/*
 * Implements the four dictionary calls on top of KeychainStore. Each call first checks and reads
 * its dictionary without taking the lock, into an ItemQuery whose pointers lead into the caller's
 * dictionary. withStore then takes the process-wide mutex, refuses a locked or unconfigured
 * keychain, opens the store on first use and runs the call's body with the configured groups.
 * matchOf turns the query into a store Match whose views point into the query or into the
 * configuration, which lives as long as the mutex is held. SecItemCopyMatching picks one of the
 * found rows by the rank of its group.
 */
#include "platform/keychain/sec_item.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/keychain/keychain.hpp"
#include "platform/keychain/keychain_store.hpp"

namespace tamrel {
namespace {

// The process's keychain: its configuration, the lock state and the store, opened on first use.
// One mutex serialises the calls of all threads.
struct KeychainState {
  // Held for the whole of each call, from the lock check to the end of the store operation. The
  // store, the hooks and any remembered answer the store hands back are therefore used by one
  // thread at a time.
  std::mutex mutex;
  KeychainConfiguration configuration;
  // Checked before anything else in withStore. Setting it does not close the store; calls are only
  // refused while it is true.
  bool locked = false;
  // Null until the first call that finds a directory configured, and again after
  // configureKeychain. After a failed open it stays null, so the next call tries to open it again.
  std::unique_ptr<KeychainStore> store;
  // Runs under the mutex after the group check and before put. Any status other than success
  // becomes the add's answer, and nothing is stored.
  std::function<OSStatus()> beforeAdd;
  std::function<void()> afterRead;
};

// A function-local static, built on first use; its initialisation is thread-safe under C++11 and
// later.
KeychainState& keychainState() {
  static KeychainState state;
  return state;
}

// Runs `operation` on the store with the configured groups, unless the keychain is locked,
// unconfigured or cannot be opened.
template <typename Operation>
OSStatus withStore(Operation operation) {
  KeychainState& state = keychainState();
  std::lock_guard lock(state.mutex);
  // Lock first: a keychain that is both locked and unconfigured answers
  // errSecInteractionNotAllowed.
  if (state.locked) return errSecInteractionNotAllowed;
  if (state.configuration.directory.empty()) return errSecNotAvailable;
  if (!state.store) {
    OSStatus status = errSecSuccess;
    // status keeps errSecSuccess unless open sets it while failing.
    state.store = KeychainStore::open(state.configuration.directory, status);
    if (!state.store) return status;
  }
  // The groups are the configuration's own vector, so a Match that spans them stays valid while
  // the lock is held.
  return operation(*state.store, state.configuration.accessGroups);
}

// --- Reading dictionaries ---

bool hasOnlyKeys(const KeychainAttributes& dictionary,
                 std::initializer_list<std::string_view> keys) {
  // Checks only that every present key is listed, not that any listed key is present; an empty
  // dictionary passes.
  return std::all_of(dictionary.begin(), dictionary.end(), [&](const auto& entry) {
    return std::find(keys.begin(), keys.end(), entry.first) != keys.end();
  });
}

// An absent key leaves `out` untouched and answers true, so absent and valid both pass. A key
// present with another variant alternative answers false: a service given as a bool makes the call
// answer errSecParam.
template <typename T>
bool read(const KeychainAttributes& dictionary, std::string_view key, std::optional<T>& out) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return true;
  const T* value = std::get_if<T>(&found->second);
  if (!value) return false;
  out = *value;
  return true;
}

// Like `read`, without copying the value (for item bytes).
template <typename T>
bool read(const KeychainAttributes& dictionary, std::string_view key, const T*& out) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return true;
  // Points into the dictionary itself, so it stays valid only as long as the caller's dictionary
  // does.
  out = std::get_if<T>(&found->second);
  return out != nullptr;
}

// The class is required: when it is absent, `itemClass` stays null and the check fails.
bool isGenericPassword(const KeychainAttributes& dictionary) {
  const std::string* itemClass = nullptr;
  return read(dictionary, kSecClass, itemClass) && itemClass &&
         *itemClass == kSecClassGenericPassword;
}

// No accessibility at all passes; any string other than the two named ones fails.
bool isKnownAccessibility(const std::optional<std::string>& accessible) {
  return !accessible || *accessible == kSecAttrAccessibleWhenUnlocked ||
         *accessible == kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
}

// The item key entries of a query: service, account and access group, each optional (null when
// absent). They point into the query dictionary.
struct ItemQuery {
  const std::string* service = nullptr;
  const std::string* account = nullptr;
  const std::string* accessGroup = nullptr;
};

// Checks only types and the class. The caller's hasOnlyKeys rejects entries outside the allowed
// set.
bool readItemQuery(const KeychainAttributes& dictionary, ItemQuery& query) {
  return isGenericPassword(dictionary) && read(dictionary, kSecAttrService, query.service) &&
         read(dictionary, kSecAttrAccount, query.account) &&
         read(dictionary, kSecAttrAccessGroup, query.accessGroup);
}

// The entries of a query that copies items, taken in one pass over the dictionary (reads are the
// keychain's most frequent call): the generic-password class, the item key entries, the return
// flags and a match limit of one. False when an entry is missing, of another type or value, or
// not one a copy takes.
bool readCopyQuery(const KeychainAttributes& dictionary, ItemQuery& query,
                   std::optional<bool>& returnData, std::optional<bool>& returnAttributes) {
  // The class may come at any place in the map's order, so its presence is recorded and decided
  // only after the loop. The match limit may be absent; when present it must be "one".
  bool genericPassword = false;
  for (const auto& [name, value] : dictionary) {
    const std::string_view key = name;
    const auto* text = std::get_if<std::string>(&value);
    const auto* flag = std::get_if<bool>(&value);
    if (key == kSecClass) {
      if (!text || *text != kSecClassGenericPassword) return false;
      genericPassword = true;
    } else if (key == kSecAttrService) {
      // The assignment stores the string pointer, or null when the value is not a string, and a
      // null refuses the query.
      if (!(query.service = text)) return false;
    } else if (key == kSecAttrAccount) {
      if (!(query.account = text)) return false;
    } else if (key == kSecAttrAccessGroup) {
      if (!(query.accessGroup = text)) return false;
    } else if (key == kSecReturnData) {
      if (!flag) return false;
      returnData = *flag;
    } else if (key == kSecReturnAttributes) {
      if (!flag) return false;
      returnAttributes = *flag;
    } else if (key == kSecMatchLimit) {
      if (!text || *text != kSecMatchLimitOne) return false;
    } else {
      return false;
    }
  }
  // A query whose entries all pass but which has no class still fails here.
  return genericPassword;
}

// The store match of `query` within the process's groups: its own group, which must be one of
// them, or all of them.
OSStatus matchOf(const ItemQuery& query, const std::vector<std::string>& groups,
                 KeychainStore::Match& match) {
  // A process with no groups is refused even when the query names a group.
  if (groups.empty()) return errSecMissingEntitlement;
  if (query.accessGroup) {
    if (std::find(groups.begin(), groups.end(), *query.accessGroup) == groups.end()) {
      return errSecMissingEntitlement;
    }
    // A one-element span over the query's own string, so the Match must not outlive the query
    // dictionary.
    match.accessGroups = {query.accessGroup, 1};
  } else {
    // Without a group, the match covers every configured group, in configuration order.
    match.accessGroups = groups;
  }
  // Views into the query's strings; absent keys leave the match unconstrained on that part.
  if (query.service) match.service = *query.service;
  if (query.account) match.account = *query.account;
  return errSecSuccess;
}

// The index of the group in the configuration. A group not in the list ranks groups.size(), after
// every configured group.
std::ptrdiff_t groupRank(const std::vector<std::string>& groups, const std::string& group) {
  return std::find(groups.begin(), groups.end(), group) - groups.begin();
}

}  // namespace

// The store is closed under the lock, so no call is using it; the next call opens it in the new
// directory.
void configureKeychain(KeychainConfiguration configuration) {
  KeychainState& state = keychainState();
  std::lock_guard lock(state.mutex);
  state.store.reset();
  state.configuration = std::move(configuration);
}

void setKeychainAddHook(std::function<OSStatus()> hook) {
  KeychainState& state = keychainState();
  std::lock_guard lock(state.mutex);
  state.beforeAdd = std::move(hook);
}

void setKeychainReadHook(std::function<void()> hook) {
  KeychainState& state = keychainState();
  std::lock_guard lock(state.mutex);
  state.afterRead = std::move(hook);
}

void setKeychainLocked(bool locked) {
  KeychainState& state = keychainState();
  std::lock_guard lock(state.mutex);
  state.locked = locked;
}

OSStatus SecItemCopyMatching(const KeychainAttributes& query,
                             std::optional<KeychainResult>* result) {
  // Cleared first, so every failure, including a parameter error, leaves no stale result.
  if (result) result->reset();
  ItemQuery itemQuery;
  std::optional<bool> returnData;
  std::optional<bool> returnAttributes;
  // Checking the dictionary happens before the lock, so a malformed query never waits for other
  // threads.
  if (!readCopyQuery(query, itemQuery, returnData, returnAttributes)) return errSecParam;
  return withStore([&](KeychainStore& store, const std::vector<std::string>& groups) {
    KeychainStore::Match match;
    if (OSStatus status = matchOf(itemQuery, groups, match); status != errSecSuccess) return status;
    std::vector<KeychainStore::Item> read;
    const std::vector<KeychainStore::Item>* items = nullptr;
    // `items` points either at `read` or at the store's remembered answer. It stays valid only
    // until the next store call, and the held mutex rules that out while this body runs.
    if (OSStatus status = store.find(match, read, items, keychainState().afterRead);
        status != errSecSuccess) {
      return status;
    }
    // Rows come ordered by service and account; the earliest configured group wins among them.
    std::size_t chosenIndex = 0;
    // A strict comparison keeps the earlier row when ranks tie, which is the lower service and
    // account. Example: with groups [a, b] and rows (s1, b), (s2, a), the ranks are 1 and 0, so
    // the second row wins despite its later service.
    for (std::size_t i = 1; i < items->size(); ++i) {
      if (groupRank(groups, (*items)[i].accessGroup) <
          groupRank(groups, (*items)[chosenIndex].accessGroup)) {
        chosenIndex = i;
      }
    }
    // With no result wanted, the call answers only whether a match exists.
    if (!result) return errSecSuccess;
    const KeychainStore::Item* chosen = &(*items)[chosenIndex];
    // The items may be the store's remembered answer: then only the chosen item's parts are
    // copied; the bytes of items read for this call alone move.
    auto data = [&]() -> KeychainBytes {
      // Only rows read for this call may give up their bytes; a remembered answer must keep them
      // for later finds.
      if (items == &read) return std::move(read[chosenIndex].data);
      return chosen->data;
    };
    // The attribute form takes precedence and carries the data inside it. With neither flag set,
    // the result stays empty.
    if (returnAttributes.value_or(false)) {
      KeychainAttributes attributes{{kSecClass, kSecClassGenericPassword},
                                    {kSecAttrService, chosen->service},
                                    {kSecAttrAccount, chosen->account},
                                    {kSecAttrAccessGroup, chosen->accessGroup},
                                    {kSecAttrAccessible, chosen->accessible}};
      if (returnData.value_or(false)) attributes.emplace(kSecValueData, data());
      *result = std::move(attributes);
    } else if (returnData.value_or(false)) {
      result->emplace(std::in_place_type<KeychainBytes>, data());
    }
    return errSecSuccess;
  });
}

OSStatus SecItemAdd(const KeychainAttributes& attributes) {
  ItemQuery itemQuery;
  const KeychainBytes* data = nullptr;
  std::optional<std::string> accessible;
  if (!hasOnlyKeys(attributes, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup,
                                kSecValueData, kSecAttrAccessible}) ||
      !readItemQuery(attributes, itemQuery) || !read(attributes, kSecValueData, data) ||
      !read(attributes, kSecAttrAccessible, accessible) || !isKnownAccessibility(accessible)) {
    return errSecParam;
  }
  return withStore([&](KeychainStore& store, const std::vector<std::string>& groups) {
    if (groups.empty()) return errSecMissingEntitlement;
    // An add without a group goes to the first configured group; a named group must be in the
    // list.
    const std::string& group = itemQuery.accessGroup ? *itemQuery.accessGroup : groups.front();
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) {
      return errSecMissingEntitlement;
    }
    if (const auto& hook = keychainState().beforeAdd) {
      if (OSStatus status = hook(); status != errSecSuccess) return status;
    }
    // Static empties give the const references passed to put somewhere to live when service,
    // account or data is absent.
    static const KeychainBytes noBytes;
    static const std::string noName;
    return store.put(itemQuery.service ? *itemQuery.service : noName,
                     itemQuery.account ? *itemQuery.account : noName, group,
                     accessible.value_or(kSecAttrAccessibleWhenUnlocked), data ? *data : noBytes);
  });
}

OSStatus SecItemUpdate(const KeychainAttributes& query,
                       const KeychainAttributes& attributesToUpdate) {
  ItemQuery itemQuery;
  const KeychainBytes* data = nullptr;
  std::optional<std::string> accessible;
  // Unlike a copy, the query may not carry return flags or a match limit. An update that sets
  // neither data nor accessibility is refused as errSecParam.
  if (!hasOnlyKeys(query, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup}) ||
      !readItemQuery(query, itemQuery) ||
      !hasOnlyKeys(attributesToUpdate, {kSecValueData, kSecAttrAccessible}) ||
      !read(attributesToUpdate, kSecValueData, data) ||
      !read(attributesToUpdate, kSecAttrAccessible, accessible) ||
      !isKnownAccessibility(accessible) || (!data && !accessible)) {
    return errSecParam;
  }
  return withStore([&](KeychainStore& store, const std::vector<std::string>& groups) {
    KeychainStore::Match match;
    if (OSStatus status = matchOf(itemQuery, groups, match); status != errSecSuccess) return status;
    return store.update(match, data, accessible);
  });
}

OSStatus SecItemDelete(const KeychainAttributes& query) {
  ItemQuery itemQuery;
  if (!hasOnlyKeys(query, {kSecClass, kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup}) ||
      !readItemQuery(query, itemQuery)) {
    return errSecParam;
  }
  return withStore([&](KeychainStore& store, const std::vector<std::string>& groups) {
    KeychainStore::Match match;
    if (OSStatus status = matchOf(itemQuery, groups, match); status != errSecSuccess) return status;
    return store.remove(match);
  });
}

}  // namespace tamrel
