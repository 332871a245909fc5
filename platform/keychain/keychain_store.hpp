#pragma once
// The SQLite database behind the keychain: one table of generic-password items keyed by
// (service, account, access group). Every operation is one SQL statement run on its own (an
// implicit transaction), prepared once and fed through bound parameters only, so an item name
// is never part of SQL text. The database runs in WAL mode: a reader sees either the old or the
// new item, never a mix, and a committed write is what the next statement of any process reads.
//
// Reads are answered from memory while the store is unchanged. In WAL mode every commit, by any
// process, rewrites the header of the WAL index (the "-shm" file that all connections share)
// before the write returns, and the database's content is a function of that header: SQLite
// itself keeps its page cache while the header reads the same. A find first reads the header
// from the shared mapping of the index, as SQLite's own readers do (no system call, no lock);
// when it is byte for byte the header under which the remembered answers were read, no commit
// happened since and the answer is the one the statement would give. Any other header (another
// process's commit, a checkpoint that restarted the log, a header being written at that moment)
// drops every remembered answer and the statement runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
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
  // by service and account when given. It refers to the caller's strings, which must outlive
  // the call.
  struct Match {
    std::optional<std::string_view> service;
    std::optional<std::string_view> account;
    std::span<const std::string> accessGroups;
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

  // Every matching item, ordered by service and account. `items` points at them until the next
  // call of this store: at a remembered answer, or at `read` (the caller's) when the answer
  // cannot be remembered. `afterRead` (tests) runs when the items were read from the database,
  // before they are kept for later finds.
  OSStatus find(const Match& match, std::vector<Item>& read, const std::vector<Item>*& items,
                const std::function<void()>& afterRead = {});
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
  Statement statement(std::string_view sql);
  // The statements that take a match: the SQL of each depends only on which of its parts are
  // given and on the number of groups, so they are kept by that shape and their text is built
  // only when one is first prepared.
  enum class MatchKind { select, update, remove };
  Statement statement(MatchKind kind, const Match& match);
  // " WHERE ..." with placeholders for `match`, and the binding of its values from `index` on.
  static std::string whereClause(const Match& match);
  static void bindMatch(Statement& statement, const Match& match, int index);

  // The first of the two copies of the WAL index header, which identifies the committed state.
  using ChangeMark = std::array<unsigned char, 48>;
  // The header as it reads now; none when it cannot be read, is not initialised, or is being
  // written (its two copies differ).
  std::optional<ChangeMark> changeMark() const;
  // Drops every remembered answer (this process writes).
  void forget();

  struct Answer {
    std::optional<std::string> service;
    std::optional<std::string> account;
    std::vector<std::string> accessGroups;
    OSStatus status;
    std::vector<Item> items;

    bool answers(const Match& match) const;
  };

  sqlite3* db_;
  // When the statement under way stops waiting for other processes' locks.
  std::chrono::steady_clock::time_point busyDeadline_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
  // (kind, service given, account given, number of groups)
  using MatchShape = std::tuple<MatchKind, bool, bool, std::size_t>;
  std::map<MatchShape, sqlite3_stmt*> matchStatements_;
  // The WAL index, read-only. Closed only after the database: closing any descriptor of a file
  // drops every POSIX lock this process holds on it, SQLite's own included.
  int walIndex_ = -1;
  // The start of the index, its two header copies, mapped shared and read-only (null when it
  // could not be mapped: then nothing is remembered). The file never shrinks under it: SQLite
  // truncates the index only when it opens it with no other connection using it, and this
  // store's connection uses it until the store closes.
  const unsigned char* walHeader_ = nullptr;
  // The header under which every answer in `answers_` was read (taken before the read, so an
  // answer is never older than its mark); none while nothing may be remembered.
  std::optional<ChangeMark> answersMark_;
  std::vector<Answer> answers_;  // the most recent last
};

}  // namespace tamrel
