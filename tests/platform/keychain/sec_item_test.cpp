/*
 * Single-process cases that drive the SecItem calls, either directly or through the fixture's
 * load, save and attributes helpers, and check both the returned status and what is stored
 * afterwards. They cover whole-value replacement, adds over existing items, byte-exact names,
 * access-group scoping, query shapes and repeated reads answered from memory, the locked state,
 * refusal of malformed dictionaries, configuration, file modes and concurrent threads. The fixture
 * configures the shared group first and the app group second, and its TearDown resets hooks, lock
 * and configuration, so a case may change any of these freely.
 */
#include "platform/keychain/sec_item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain/keychain_store.hpp"
#include "tests/platform/keychain/keychain_fixture.hpp"

namespace tamrel::testing {
namespace {

// Masks with 07777 so only the permission bits (setuid, setgid and sticky included) remain,
// without the file-type bits. When stat fails, a non-fatal failure is recorded and the
// zero-initialised struct makes the result 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// An item goes through its whole life: missing, added, shrunk, emptied, inspected, deleted, and
// then missing again for every call.
TEST_F(KeychainTest, ItemIsLoadedUpdatedAndDeletedWhole) {
  const auto connection = itemQuery("connection");
  KeychainBytes bytes;
  // load clears bytes before copying, so a not-found result also leaves bytes empty.
  EXPECT_EQ(load(connection, bytes), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(connection), errSecItemNotFound);

  bool added = false;
  // save's update finds nothing, so added becomes true and save falls through to an add carrying
  // the after-first-unlock accessibility.
  ASSERT_EQ(save(connection, bytesOf(R"({"version":1,"device":"first, longer value"})"), &added),
            errSecSuccess);
  EXPECT_TRUE(added);
  ASSERT_EQ(load(connection, bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), R"({"version":1,"device":"first, longer value"})");

  // A shorter value replaces the item whole: nothing of the longer one remains.
  ASSERT_EQ(save(connection, bytesOf("{}"), &added), errSecSuccess);
  // The item now exists, so the update succeeds on its own and the add is skipped.
  EXPECT_FALSE(added);
  ASSERT_EQ(load(connection, bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "{}");

  // Empty bytes are a value of their own, not "no change".
  ASSERT_EQ(save(connection, {}), errSecSuccess);
  ASSERT_EQ(load(connection, bytes), errSecSuccess);
  EXPECT_TRUE(bytes.empty());

  KeychainAttributes stored;
  // A kSecReturnAttributes copy yields the attributes without the data. The group was absent from
  // the query, so the stored group is kSharedGroup, the first configured one.
  ASSERT_EQ(attributes(connection, stored), errSecSuccess);
  EXPECT_EQ(stored, (KeychainAttributes{
                        {kSecClass, kSecClassGenericPassword},
                        {kSecAttrService, kService},
                        {kSecAttrAccount, "connection"},
                        {kSecAttrAccessGroup, kSharedGroup},
                        {kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly}}));

  EXPECT_EQ(SecItemDelete(connection), errSecSuccess);
  EXPECT_EQ(load(connection, bytes), errSecItemNotFound);
  EXPECT_EQ(SecItemDelete(connection), errSecItemNotFound);
  // Unlike save, a bare update never falls back to an add, so a deleted item stays missing.
  EXPECT_EQ(SecItemUpdate(connection, {{kSecValueData, bytesOf("x")}}), errSecItemNotFound);
}

TEST_F(KeychainTest, AddOfAnExistingItemReplacesIt) {
  const auto item = itemQuery("pending-key");
  KeychainAttributes first = item;
  first[kSecValueData] = bytesOf("first");
  first[kSecAttrAccessible] = std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  ASSERT_EQ(SecItemAdd(first), errSecSuccess);
  KeychainAttributes second = item;
  second[kSecValueData] = bytesOf("second");
  // A second add of the same class, service, account and group succeeds instead of reporting a
  // duplicate.
  ASSERT_EQ(SecItemAdd(second), errSecSuccess);

  KeychainAttributes stored;
  ASSERT_EQ(attributes(item, stored), errSecSuccess);
  // The second add defines the whole item, its (default) accessibility included.
  EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrAccessible)), kSecAttrAccessibleWhenUnlocked);
  KeychainBytes bytes;
  ASSERT_EQ(load(item, bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "second");
}

// Names carry path separators, quotes, SQL-like text, wildcard characters, embedded NULs,
// non-UTF-8 bytes and the empty string. Each name is saved under two services with distinct
// values, so any escaping, truncation or collation that merges two names shows up as a wrong
// value.
TEST_F(KeychainTest, NamesHoldingAnyBytesRoundTripAndStayDistinct) {
  const std::vector<std::string> names = {
      "a/b/c",
      "../../etc/passwd",
      "..",
      "it's",
      "\"quoted\"",
      "'); DROP TABLE items; --",
      "%_*?",
      std::string("nul\0tail", 8),
      "nul",
      std::string("\0", 1),
      "",
      "direct-workspace-v1:0123456789abcdef0123456789abcdef:pending",
      "\xc3\xbcnic\xc3\xb6"
      "de",
      "\xff\xfe not UTF-8"};
  // The length argument keeps the embedded NUL and the 'x' after it: 10 bytes, not 9.
  const std::string oddService = std::string("svc/..'\"\0x", 10);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(save(itemQuery(names[i]), bytesOf("value " + std::to_string(i))), errSecSuccess) << i;
    ASSERT_EQ(save(itemQuery(names[i], std::nullopt, oddService),
                   bytesOf("odd service " + std::to_string(i))),
              errSecSuccess)
        << i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    KeychainBytes bytes;
    ASSERT_EQ(load(itemQuery(names[i]), bytes), errSecSuccess) << i;
    EXPECT_EQ(textOf(bytes), "value " + std::to_string(i)) << i;
    ASSERT_EQ(load(itemQuery(names[i], std::nullopt, oddService), bytes), errSecSuccess) << i;
    EXPECT_EQ(textOf(bytes), "odd service " + std::to_string(i)) << i;

    KeychainAttributes stored;
    ASSERT_EQ(attributes(itemQuery(names[i], std::nullopt, oddService), stored), errSecSuccess);
    // The account and service come back byte for byte, including the NULs, not just matching on
    // lookup.
    EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrAccount)), names[i]) << i;
    EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrService)), oddService) << i;
  }
  // Deleting "nul\0tail" must leave "nul" in place, so the NUL is part of the key and not a
  // terminator.
  ASSERT_EQ(SecItemDelete(itemQuery(std::string("nul\0tail", 8))), errSecSuccess);
  KeychainBytes bytes;
  EXPECT_EQ(load(itemQuery(std::string("nul\0tail", 8)), bytes), errSecItemNotFound);
  EXPECT_EQ(load(itemQuery("nul"), bytes), errSecSuccess);
}

TEST_F(KeychainTest, AccessGroupsLimitWhatTheProcessSees) {
  KeychainAttributes stored;
  ASSERT_EQ(save(itemQuery("default"), bytesOf("d")), errSecSuccess);
  ASSERT_EQ(attributes(itemQuery("default"), stored), errSecSuccess);
  // A save without a group stores the item in the first configured group.
  EXPECT_EQ(std::get<std::string>(stored.at(kSecAttrAccessGroup)), kSharedGroup);

  // A query without a group finds items of every group of the process.
  ASSERT_EQ(save(itemQuery("app-only", kAppGroup), bytesOf("a")), errSecSuccess);
  KeychainBytes bytes;
  ASSERT_EQ(load(itemQuery("app-only"), bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "a");
  // Naming a group narrows the search to it, so the app-group item is invisible there.
  EXPECT_EQ(load(itemQuery("app-only", kSharedGroup), bytes), errSecItemNotFound);

  // One name in both groups: the first group's item is loaded; update and delete without a
  // group reach both.
  ASSERT_EQ(save(itemQuery("both", kAppGroup), bytesOf("app")), errSecSuccess);
  ASSERT_EQ(save(itemQuery("both", kSharedGroup), bytesOf("shared")), errSecSuccess);
  ASSERT_EQ(load(itemQuery("both"), bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "shared");
  // The update without a group changes both copies; the app-group copy is read to show it was
  // reached too.
  ASSERT_EQ(SecItemUpdate(itemQuery("both"), {{kSecValueData, bytesOf("new")}}), errSecSuccess);
  ASSERT_EQ(load(itemQuery("both", kAppGroup), bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "new");
  ASSERT_EQ(SecItemDelete(itemQuery("both")), errSecSuccess);
  EXPECT_EQ(load(itemQuery("both", kAppGroup), bytes), errSecItemNotFound);
  EXPECT_EQ(load(itemQuery("both", kSharedGroup), bytes), errSecItemNotFound);

  // A group the process may not use is refused by every call.
  const auto foreign = itemQuery("default", "OTHER.group");
  EXPECT_EQ(load(foreign, bytes), errSecMissingEntitlement);
  // save returns the update's status directly, because only errSecItemNotFound leads to an add, so
  // the refusal comes from the update.
  EXPECT_EQ(save(foreign, bytesOf("x")), errSecMissingEntitlement);
  KeychainAttributes foreignAdd = foreign;
  foreignAdd[kSecValueData] = bytesOf("x");
  EXPECT_EQ(SecItemAdd(foreignAdd), errSecMissingEntitlement);
  EXPECT_EQ(SecItemDelete(foreign), errSecMissingEntitlement);

  // Items of another process's group stay invisible and untouched.
  configureKeychain({directory_, {"OTHER.group"}});
  ASSERT_EQ(save(itemQuery("default"), bytesOf("other's")), errSecSuccess);
  configureKeychain({directory_, {kSharedGroup, kAppGroup}});
  // The delete without a group removes only "default" in this process's groups, so a second delete
  // finds nothing while the other group's copy survives, as the next load shows.
  ASSERT_EQ(SecItemDelete(itemQuery("default")), errSecSuccess);
  EXPECT_EQ(SecItemDelete(itemQuery("default")), errSecItemNotFound);
  configureKeychain({directory_, {"OTHER.group"}});
  ASSERT_EQ(load(itemQuery("default"), bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "other's");

  // A process without groups can use nothing.
  configureKeychain({directory_, {}});
  EXPECT_EQ(load(itemQuery("default"), bytes), errSecMissingEntitlement);
  EXPECT_EQ(save(itemQuery("default"), bytesOf("x")), errSecMissingEntitlement);
}

TEST_F(KeychainTest, QueriesOfEveryShapeFindTheFirstMatchingItem) {
  ASSERT_EQ(save(itemQuery("x", kSharedGroup, "A"), bytesOf("A x")), errSecSuccess);
  ASSERT_EQ(save(itemQuery("y", kAppGroup, "A"), bytesOf("A y")), errSecSuccess);
  ASSERT_EQ(save(itemQuery("x", kSharedGroup, "B"), bytesOf("B x")), errSecSuccess);
  struct Case {
    std::optional<std::string> service, account, group;
    std::optional<std::string> found;  // the loaded bytes; none: errSecItemNotFound
  };
  // Each query shape follows others that differ from it in one part only, so that a statement or
  // a remembered answer of one shape used for another gives a wrong answer.
  const std::vector<Case> cases = {
      {"A", "x", std::nullopt, "A x"},
      {"A", std::nullopt, std::nullopt, "A x"},
      {"A", std::nullopt, kAppGroup, "A y"},
      {std::nullopt, "x", std::nullopt, "A x"},
      {std::nullopt, std::nullopt, std::nullopt, "A x"},
      {std::nullopt, std::nullopt, kAppGroup, "A y"},
      {"B", std::nullopt, std::nullopt, "B x"},
      {std::nullopt, "y", kSharedGroup, std::nullopt},
      {"B", "y", std::nullopt, std::nullopt},
  };
  // Builds a query holding only the parts a case sets, so absent parts match any value.
  const auto query = [](const Case& c) {
    KeychainAttributes query{{kSecClass, kSecClassGenericPassword}};
    if (c.service) query[kSecAttrService] = *c.service;
    if (c.account) query[kSecAttrAccount] = *c.account;
    if (c.group) query[kSecAttrAccessGroup] = *c.group;
    return query;
  };
  // The second round is answered from memory.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      KeychainBytes bytes;
      // Cases without an expected value must report not-found, and nothing is compared for them.
      if (!cases[i].found) {
        EXPECT_EQ(load(query(cases[i]), bytes), errSecItemNotFound) << round << " " << i;
        continue;
      }
      ASSERT_EQ(load(query(cases[i]), bytes), errSecSuccess) << round << " " << i;
      EXPECT_EQ(textOf(bytes), *cases[i].found) << round << " " << i;
    }
  }
  // Update and delete of the same shapes reach what they match.
  ASSERT_EQ(SecItemUpdate(query({"A", std::nullopt, std::nullopt, {}}),
                          {{kSecValueData, bytesOf("A new")}}),
            errSecSuccess);
  // The account-only shape removes "x" in both services, "A x" and "B x".
  ASSERT_EQ(SecItemDelete(query({std::nullopt, "x", std::nullopt, {}})), errSecSuccess);
  KeychainBytes bytes;
  EXPECT_EQ(load(query({std::nullopt, "x", std::nullopt, {}}), bytes), errSecItemNotFound);
  // Only "A y" remains, and its "A new" proves the earlier update reached the app-group item as
  // well as the first match.
  ASSERT_EQ(load(query({std::nullopt, std::nullopt, std::nullopt, {}}), bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "A new");
}

TEST_F(KeychainTest, LockedKeychainFailsEveryCallAndChangesNothing) {
  const auto item = itemQuery("connection");
  ASSERT_EQ(save(item, bytesOf("kept")), errSecSuccess);
  // Locking is a process-wide switch, and TearDown clears it even if an assertion stops the case
  // early.
  setKeychainLocked(true);
  KeychainBytes bytes;
  EXPECT_EQ(load(item, bytes), errSecInteractionNotAllowed);
  // As with the entitlement refusal, the update's status is returned as is, so no add is attempted
  // while locked.
  EXPECT_EQ(save(item, bytesOf("lost")), errSecInteractionNotAllowed);
  KeychainAttributes add = item;
  add[kSecValueData] = bytesOf("lost");
  EXPECT_EQ(SecItemAdd(add), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemDelete(item), errSecInteractionNotAllowed);
  setKeychainLocked(false);
  ASSERT_EQ(load(item, bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "kept");
}

TEST_F(KeychainTest, MalformedDictionariesAreRefusedAndStoreNothing) {
  using Call = std::function<OSStatus()>;
  const KeychainAttributes base = itemQuery("item");
  // Copies the valid base query and overrides one key, so each case has exactly one thing wrong.
  auto with = [&](std::string key, KeychainValue value) {
    KeychainAttributes dictionary = base;
    dictionary[key] = std::move(value);
    return dictionary;
  };
  KeychainAttributes noClass = base;
  noClass.erase(kSecClass);
  // Valid changes, so the update case fails only because of the return key in its query.
  const KeychainAttributes data{{kSecValueData, bytesOf("x")}};
  struct Case {
    const char* name;
    Call call;
  };
  const std::vector<Case> cases = {
      {"add without class", [&] { return SecItemAdd(noClass); }},
      {"add of another class", [&] { return SecItemAdd(with(kSecClass, "internetPassword")); }},
      {"add with account as bytes",
       [&] { return SecItemAdd(with(kSecAttrAccount, bytesOf("a"))); }},
      {"add with unknown key", [&] { return SecItemAdd(with("label", "x")); }},
      {"add with unknown accessibility",
       [&] { return SecItemAdd(with(kSecAttrAccessible, "always")); }},
      {"add with text data", [&] { return SecItemAdd(with(kSecValueData, "text")); }},
      {"copy without class", [&] { return SecItemCopyMatching(noClass, nullptr); }},
      {"copy of another class",
       [&] { return SecItemCopyMatching(with(kSecClass, "internetPassword"), nullptr); }},
      {"copy with service as bytes",
       [&] { return SecItemCopyMatching(with(kSecAttrService, bytesOf("s")), nullptr); }},
      {"copy with unknown key", [&] { return SecItemCopyMatching(with("label", "x"), nullptr); }},
      {"copy with data", [&] { return SecItemCopyMatching(with(kSecValueData, bytesOf("x")), nullptr); }},
      {"copy with limit as flag",
       [&] { return SecItemCopyMatching(with(kSecMatchLimit, true), nullptr); }},
      {"copy of all matches",
       [&] { return SecItemCopyMatching(with(kSecMatchLimit, "all"), nullptr); }},
      {"copy with text flag",
       [&] { return SecItemCopyMatching(with(kSecReturnData, "yes"), nullptr); }},
      {"update with return key", [&] { return SecItemUpdate(with(kSecReturnData, true), data); }},
      {"update renaming",
       [&] {
         // Changes that alter the account, an identifying attribute, are refused.
         return SecItemUpdate(base, {{kSecAttrAccount, "other"}});
       }},
      {"update without changes", [&] { return SecItemUpdate(base, {}); }},
      {"delete with data", [&] { return SecItemDelete(with(kSecValueData, bytesOf("x"))); }},
  };
  // Each malformed call must be refused with errSecParam, and copies passing a null result pointer
  // must be refused before any result would be written.
  for (const auto& c : cases) EXPECT_EQ(c.call(), errSecParam) << c.name;
  KeychainBytes bytes;
  // None of the refused adds may have stored anything under the base query.
  EXPECT_EQ(load(base, bytes), errSecItemNotFound);
  EXPECT_EQ(load(itemQuery(""), bytes), errSecItemNotFound);
}

TEST_F(KeychainTest, UnavailableUntilConfiguredWithAUsableDirectory) {
  KeychainBytes bytes;
  configureKeychain({});
  // With no configuration, every call reports the keychain as unavailable rather than creating
  // anything.
  EXPECT_EQ(load(itemQuery("connection"), bytes), errSecNotAvailable);

  // A regular file where the directory should be.
  const auto blocked = root_ / "blocked";
  {
    std::FILE* f = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The parent path is a regular file, so the keychain directory cannot be created beneath it.
  configureKeychain({blocked / "keychain", {kSharedGroup}});
  EXPECT_EQ(save(itemQuery("connection"), bytesOf("x")), errSecNotAvailable);
  // Here the configured directory itself is the regular file.
  configureKeychain({blocked, {kSharedGroup}});
  EXPECT_EQ(save(itemQuery("connection"), bytesOf("x")), errSecNotAvailable);

  configureKeychain({directory_, {kSharedGroup}});
  // The fixture's directory does not exist yet, and the first call creates it.
  EXPECT_EQ(save(itemQuery("connection"), bytesOf("x")), errSecSuccess);
}

TEST_F(KeychainTest, StorageIsPrivateWhateverTheUmask) {
  // The store opens on its first call, so with the umask at 0 any mode left to the umask would
  // come out world-readable; the saved umask is restored at once.
  const mode_t previous = ::umask(0);
  KeychainBytes bytes;
  const OSStatus saved = save(itemQuery("connection"), bytesOf("secret"));
  ::umask(previous);
  ASSERT_EQ(saved, errSecSuccess);

  const auto database = directory_ / KeychainStore::databaseName;
  EXPECT_EQ(modeOf(root_ / "user"), 0700u);
  EXPECT_EQ(modeOf(directory_), 0700u);
  // The database and its -wal and -shm companion files must each be 0600.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(modeOf(database.string() + suffix), 0600u) << suffix;
  }

  // A directory or database opened up by someone else is made private again on open.
  configureKeychain({});
  ASSERT_EQ(::chmod(directory_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
  configureKeychain({directory_, {kSharedGroup}});
  // The load triggers the reopen that must tighten both modes again before they are checked.
  ASSERT_EQ(load(itemQuery("connection"), bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "secret");
  EXPECT_EQ(modeOf(directory_), 0700u);
  EXPECT_EQ(modeOf(database), 0600u);
}

TEST_F(KeychainTest, ThreadsSavingAtOnceEachReadWholeValues) {
  // Threads of one process (the loop and, say, a capture thread) call the keychain at the same
  // moment, the first calls opening the store together. Each thread saves a shared item and one
  // of its own and reads both back: every call succeeds, the shared item always holds one
  // thread's whole value, and a thread's own item its latest save. A call that is not serialised
  // with the others shows in the tsan build as a report.
  constexpr int threads = 4;
  constexpr int rounds = 30;
  // Values are text here, so isWhole can recognise a whole value by comparing it with every
  // possible one: 4 threads × 30 rounds = 120 candidates.
  const auto valueOf = [](int thread, int round) {
    return "thread " + std::to_string(thread) + " round " + std::to_string(round);
  };
  const auto isWhole = [&](const std::string& text) {
    for (int t = 0; t < threads; ++t)
      for (int r = 0; r < rounds; ++r)
        if (text == valueOf(t, r)) return true;
    return false;
  };
  // Every thread waits at the latch, so the first keychain calls, and with them the store's
  // opening, happen at the same time.
  std::latch start(threads);
  // Each thread writes only its own slot, and join orders those writes before the checks below; an
  // empty slot means no failure, and a thread stops at its first failure.
  std::vector<std::string> failures(threads);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      const auto own = itemQuery("own-" + std::to_string(t));
      start.arrive_and_wait();
      for (int r = 0; r < rounds && failures[t].empty(); ++r) {
        KeychainBytes bytes;
        if (save(itemQuery("connection"), bytesOf(valueOf(t, r))) != errSecSuccess ||
            save(own, bytesOf(valueOf(t, r))) != errSecSuccess) {
          failures[t] = "a save failed in round " + std::to_string(r);
        } else if (load(itemQuery("connection"), bytes) != errSecSuccess ||
                   !isWhole(textOf(bytes))) {
          // After a failed load the bytes were cleared by load, so the message shows an empty
          // value.
          failures[t] = "shared item read as \"" + textOf(bytes) + "\"";
        } else if (load(own, bytes) != errSecSuccess || textOf(bytes) != valueOf(t, r)) {
          // Only this thread writes its own item, so it must read back exactly this round's value.
          failures[t] = "own item read as \"" + textOf(bytes) + "\" after round " + std::to_string(r);
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace tamrel::testing
