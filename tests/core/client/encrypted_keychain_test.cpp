// The keychain store of the core on the platform keychain: the query and its access group from the
// bundle information, load and save with their failures, and saves racing in several processes.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/client/encrypted_keychain.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/bundle/bundle_info.hpp"
#include "platform/json/json.hpp"
#include "tests/core/client/envelope_peer.hpp"
#include "tests/platform/keychain/keychain_fixture.hpp"

namespace tamrel {
namespace {

using testing::bytesOf;
using testing::errorOf;

constexpr char groupKey[] = "TamrelKeychainAccessGroup";

class EncryptedKeychainTest : public testing::KeychainTest {
 protected:
  void TearDown() override {
    BundleInfo::setMain({});
    KeychainTest::TearDown();
  }
};

TEST_F(EncryptedKeychainTest, QueryTakesTheAccessGroupOnlyWhenItIsAnExpandedString) {
  const KeychainAttributes plain{{kSecClass, std::string(kSecClassGenericPassword)},
                                 {kSecAttrService, std::string("TamrelEncryptedWorkspace")},
                                 {kSecAttrAccount, std::string("connection")}};
  BundleInfo::setMain({});
  EXPECT_EQ(EncryptedKeychain::query("connection"), plain);

  BundleInfo::setMain({{groupKey, testing::kSharedGroup}});
  KeychainAttributes grouped = plain;
  grouped[kSecAttrAccessGroup] = std::string(testing::kSharedGroup);
  EXPECT_EQ(EncryptedKeychain::query("connection"), grouped);

  for (boost::json::value ignored : {boost::json::value("$(AppIdentifierPrefix)com.example.shared"),
                                     boost::json::value("TEAM.$(PRODUCT_NAME)"), boost::json::value(42),
                                     boost::json::value(true), boost::json::value(nullptr)}) {
    SCOPED_TRACE(json::write(ignored));
    BundleInfo::setMain({{groupKey, ignored}});
    EXPECT_EQ(EncryptedKeychain::query("connection"), plain);
  }
}

TEST_F(EncryptedKeychainTest, LoadAndSave) {
  EXPECT_EQ(EncryptedKeychain::load("connection"), std::nullopt);

  // A new name takes the add path, with the accessibility of every save.
  EncryptedKeychain::save(bytesOf("first"), "connection");
  EXPECT_EQ(EncryptedKeychain::load("connection"), bytesOf("first"));
  KeychainAttributes stored;
  ASSERT_EQ(testing::attributes(EncryptedKeychain::query("connection"), stored), errSecSuccess);
  EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrAccessible)), kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  // The same name again takes the update path and replaces the bytes, an empty value included.
  EncryptedKeychain::save(bytesOf("second, longer"), "connection");
  EXPECT_EQ(EncryptedKeychain::load("connection"), bytesOf("second, longer"));
  EncryptedKeychain::save({}, "connection");
  EXPECT_EQ(EncryptedKeychain::load("connection"), testing::Bytes{});

  // Items are told apart by name only within the service.
  EncryptedKeychain::save(bytesOf("snapshot"), keychain_item::widgetSnapshot);
  EXPECT_EQ(EncryptedKeychain::load(keychain_item::widgetSnapshot), bytesOf("snapshot"));
  EXPECT_EQ(EncryptedKeychain::load("connection"), testing::Bytes{});
  EXPECT_EQ(testing::save(testing::itemQuery("other", std::nullopt, "AnotherService"), bytesOf("x")), errSecSuccess);
  EXPECT_EQ(EncryptedKeychain::load("other"), std::nullopt);
}

TEST_F(EncryptedKeychainTest, SavesGoToTheBundlesGroup) {
  BundleInfo::setMain({{groupKey, testing::kAppGroup}});
  EncryptedKeychain::save(bytesOf("in the app group"), "pending-key");
  KeychainAttributes stored;
  ASSERT_EQ(testing::attributes(testing::itemQuery("pending-key"), stored), errSecSuccess);
  EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrAccessGroup)), testing::kAppGroup);

  // Without a group the keychain's default (first) group is used, and reads match any group.
  BundleInfo::setMain({});
  EXPECT_EQ(EncryptedKeychain::load("pending-key"), bytesOf("in the app group"));
  EncryptedKeychain::save(bytesOf("default"), "invite-packet");
  ASSERT_EQ(testing::attributes(testing::itemQuery("invite-packet"), stored), errSecSuccess);
  EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrAccessGroup)), testing::kSharedGroup);
}

// Reads of one item, with the bundle's group changed between them: each reads in the group of
// its moment.
TEST_F(EncryptedKeychainTest, ReadsFollowTheBundlesGroupAsItChanges) {
  BundleInfo::setMain({{groupKey, testing::kAppGroup}});
  EncryptedKeychain::save(bytesOf("in the app group"), "pending-key");
  EXPECT_EQ(EncryptedKeychain::load("pending-key"), bytesOf("in the app group"));
  BundleInfo::setMain({{groupKey, testing::kSharedGroup}});
  EXPECT_EQ(EncryptedKeychain::load("pending-key"), std::nullopt);
  BundleInfo::setMain({{groupKey, testing::kAppGroup}});
  EXPECT_EQ(EncryptedKeychain::load("pending-key"), bytesOf("in the app group"));
}

void expectMessage(const Error& error, std::string_view message) {
  EXPECT_EQ(error.domain(), "TamrelEncryption");
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.message(), message);
}

TEST_F(EncryptedKeychainTest, FailuresLeaveTheItemAsItWas) {
  EncryptedKeychain::save(bytesOf("kept"), "connection");

  setKeychainLocked(true);
  expectMessage(errorOf([] { EncryptedKeychain::load("connection"); }),
                "Unlock this device to access your encryption keys.");
  expectMessage(errorOf([] { EncryptedKeychain::save(bytesOf("lost"), "connection"); }),
                "Could not update the device key.");
  setKeychainLocked(false);
  EXPECT_EQ(EncryptedKeychain::load("connection"), bytesOf("kept"));

  // A group the process may not use: the read and the update are refused.
  BundleInfo::setMain({{groupKey, "TEAM.com.example.elsewhere"}});
  expectMessage(errorOf([] { EncryptedKeychain::load("connection"); }),
                "Unlock this device to access your encryption keys.");
  expectMessage(errorOf([] { EncryptedKeychain::save(bytesOf("lost"), "connection"); }),
                "Could not update the device key.");
  BundleInfo::setMain({});
  EXPECT_EQ(EncryptedKeychain::load("connection"), bytesOf("kept"));

  // A new item whose add fails: nothing is stored.
  setKeychainAddHook([] { return errSecIO; });
  expectMessage(errorOf([] { EncryptedKeychain::save(bytesOf("new"), "pending-key"); }),
                "Could not securely save the device key.");
  setKeychainAddHook({});
  EXPECT_EQ(EncryptedKeychain::load("pending-key"), std::nullopt);
}

// Several processes save the same new items at once: each finds an item missing, and some of them
// add after another process already has. Every save must succeed, and each item ends up holding
// one writer's bytes whole.
TEST_F(EncryptedKeychainTest, ConcurrentFirstSavesAllSucceed) {
  constexpr int writers = 4;
  constexpr int items = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < items; ++i) {
        try {
          EncryptedKeychain::save(bytesOf("writer " + std::to_string(w)), "race-" + std::to_string(i));
        } catch (...) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed in process " << pid;
  }
  for (int i = 0; i < items; ++i) {
    const auto bytes = EncryptedKeychain::load("race-" + std::to_string(i));
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_TRUE(text.size() == 8 && text.starts_with("writer ")) << text;
  }
}

TEST(KeychainItem, Names) {
  EXPECT_EQ(keychain_item::pairPacket("0123456789abcdef0123456789abcdef"), "pair-packet-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(keychain_item::routingState("0123", std::string("acct")), "direct-workspace-v1:0123:acct");
  EXPECT_EQ(keychain_item::routingState("0123", std::nullopt), "direct-workspace-v1:0123:pending");
}

}  // namespace
}  // namespace tamrel
