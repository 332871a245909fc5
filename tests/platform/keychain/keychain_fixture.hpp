#pragma once
// A keychain in a fresh temporary directory, and the load and save steps that the client core
// runs on it (load: copy-matching one item's data; save: update, then add when not found).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/keychain.hpp"
#include "platform/keychain/sec_item.hpp"
#include "tests/byte_text.hpp"

namespace tamrel::testing {

inline constexpr char kService[] = "TamrelEncryptedWorkspace";
inline constexpr char kSharedGroup[] = "TEAM.com.example.shared";
inline constexpr char kAppGroup[] = "TEAM.com.example.app";


// The query of one item of the service.
inline KeychainAttributes itemQuery(std::string_view account,
                                    std::optional<std::string> group = std::nullopt,
                                    std::string_view service = kService) {
  KeychainAttributes query{{kSecClass, kSecClassGenericPassword},
                           {kSecAttrService, std::string(service)},
                           {kSecAttrAccount, std::string(account)}};
  if (group) query[kSecAttrAccessGroup] = *group;
  return query;
}

// Copies one item's data (`kSecReturnData`) or its attributes (`kSecReturnAttributes`) into
// `out`, which is left as it was unless the status is success.
template <typename Result>
OSStatus copyOne(KeychainAttributes query, const char* returnKey, Result& out) {
  query[returnKey] = true;
  query[kSecMatchLimit] = std::string(kSecMatchLimitOne);
  std::optional<KeychainResult> result;
  OSStatus status = SecItemCopyMatching(query, &result);
  if (status == errSecSuccess) {
    if (!result || !std::holds_alternative<Result>(*result)) return errSecParam;
    out = std::move(std::get<Result>(*result));
  }
  return status;
}

inline OSStatus load(const KeychainAttributes& query, KeychainBytes& bytes) {
  bytes.clear();
  return copyOne(query, kSecReturnData, bytes);
}

inline OSStatus attributes(const KeychainAttributes& query, KeychainAttributes& out) {
  return copyOne(query, kSecReturnAttributes, out);
}

// Replaces the item's bytes, adding the item when it does not exist yet. `added` tells which
// path was taken.
inline OSStatus save(const KeychainAttributes& query, const KeychainBytes& bytes,
                     bool* added = nullptr) {
  KeychainAttributes changes{
      {kSecValueData, bytes},
      {kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly)}};
  OSStatus status = SecItemUpdate(query, changes);
  if (added) *added = status == errSecItemNotFound;
  if (status != errSecItemNotFound) return status;
  KeychainAttributes item = query;
  item.insert(changes.begin(), changes.end());
  return SecItemAdd(item);
}

// Where the cases make their directories: memory-backed /dev/shm when there is one, since the
// store syncs every write to disk and the cases check atomicity and visibility, not durability;
// else $TMPDIR or /tmp.
inline std::string temporaryRoot() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Each case gets its own keychain directory (not yet created) and the two access groups above;
// nothing is opened until the case uses the keychain.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = temporaryRoot() + "/tamrel-keychain-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    directory_ = root_ / "user" / "keychain";
    configureKeychain({directory_, {kSharedGroup, kAppGroup}});
  }

  void TearDown() override {
    setKeychainAddHook({});
    setKeychainReadHook({});
    setKeychainLocked(false);
    configureKeychain({});
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  std::filesystem::path directory_;
};

}  // namespace tamrel::testing
