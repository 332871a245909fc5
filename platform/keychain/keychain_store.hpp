#pragma once
// The SQLite database behind the keychain: one table of generic-password items keyed by
// (service, account, access group). Every operation is one SQL statement run on its own (an
// implicit transaction), prepared once and fed through bound parameters only, so an item name
// is never part of SQL text. The database runs in WAL mode: a reader sees either the old or the
// new item, never a mix, and a committed write is what the next statement of any process reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/sec_item.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tamrel {

class KeychainStore {
 public:
  struct Item {
    std::string service;
    std::string account;
    std::string accessGroup;
    std::string accessible;
    KeychainBytes data;
  };

  // Which items an operation touches: those of `accessGroups` (at least one), further narrowed
  // by service and account when given.
  struct Match {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::vector<std::string> accessGroups;
  };

  // Opens the store in `directory`, creating the directory (0700) and the database (0600) when
  // missing. Null when it cannot be opened; `status` then says why.
  static std::unique_ptr<KeychainStore> open(const std::filesystem::path& directory,
                                             OSStatus& status);
  ~KeychainStore();
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  // The database file inside the directory.
  static constexpr const char* databaseName = "keychain.sqlite3";

  // Every matching item, ordered by service and account.
  OSStatus find(const Match& match, std::vector<Item>& items);
  // Sets the bytes and/or the accessibility of every matching item (at least one must be given).
  // `errSecItemNotFound` when nothing matched.
  OSStatus update(const Match& match, const KeychainBytes* data,
                  const std::optional<std::string>& accessible);
  // Stores an item, replacing whole an item with the same key.
  OSStatus put(const std::string& service, const std::string& account,
               const std::string& accessGroup, const std::string& accessible,
               const KeychainBytes& data);
  // Deletes every matching item; `errSecItemNotFound` when nothing matched.
  OSStatus remove(const Match& match);

 private:
  class Statement;
  explicit KeychainStore(sqlite3* db);
  // Starts the wait allowance of one call for other processes' locks; returns its deadline.
  const std::chrono::steady_clock::time_point& startCall();
  // The prepared statement of `sql`, prepared on first use and kept.
  Statement statement(const std::string& sql);
  // " WHERE ..." with placeholders for `match`, and the binding of its values from `index` on.
  static std::string whereClause(const Match& match);
  static void bindMatch(Statement& statement, const Match& match, int index);

  sqlite3* db_;
  // When the statement under way stops waiting for other processes' locks.
  std::chrono::steady_clock::time_point busyDeadline_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace tamrel
