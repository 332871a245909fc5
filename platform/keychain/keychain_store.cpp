#include "platform/keychain/keychain_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/keychain/keychain.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;

// How long a statement waits for another process's write to finish before it fails.
constexpr auto busyTimeout = std::chrono::seconds(5);

// Waits for a lock that another process holds, unless `deadline` has passed: false then. A write
// of the store takes well under a millisecond, so the first retry comes after 20 microseconds;
// the wait doubles with each attempt up to 2 milliseconds.
bool waitWhileBusy(const Clock::time_point& deadline, int attempt) {
  using std::chrono::microseconds;
  constexpr microseconds shortest{20};
  constexpr microseconds longest{2000};
  if (Clock::now() >= deadline) return false;
  std::this_thread::sleep_for(std::min(shortest * (1 << std::min(attempt, 7)), longest));
  return true;
}

// SQLite's busy handler: `deadline` is the store's `Clock::time_point` of the call under way.
int busyHandler(void* deadline, int attempt) {
  return waitWhileBusy(*static_cast<const Clock::time_point*>(deadline), attempt) ? 1 : 0;
}

constexpr mode_t directoryMode = 0700;
constexpr mode_t fileMode = 0600;

// The WAL index begins with two copies of a 48-byte header; a writer fills the second, then the
// first, so while they differ a header is being written. Byte 12 is 1 once it is initialised.
constexpr std::size_t walIndexHeaderSize = 48;
constexpr std::size_t walIndexIsInitOffset = 12;
// What is mapped of the index: both copies (the system maps the page that holds them).
constexpr std::size_t walIndexMapSize = 2 * walIndexHeaderSize;

// How many answers a store remembers at most (the items of the system are a handful).
constexpr std::size_t rememberedAnswers = 32;

}  // namespace

// Creates the missing components of `directory` with mode 0700 (mkdir's mode can only be
// narrowed by the umask, so no component is ever open to others), then makes sure the directory
// itself belongs to this user and is 0700.
std::error_code makeKeychainDirectory(const std::filesystem::path& directory) {
  if (directory.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), directoryMode) != 0 && errno != EEXIST)
      return {errno, std::generic_category()};
  }
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  struct stat info {};
  std::error_code error;
  if (::fstat(fd, &info) != 0)
    error = {errno, std::generic_category()};
  else if (!S_ISDIR(info.st_mode))
    error = std::make_error_code(std::errc::not_a_directory);
  else if (info.st_uid != ::geteuid())
    error = std::make_error_code(std::errc::permission_denied);
  else if ((info.st_mode & 07777) != directoryMode && ::fchmod(fd, directoryMode) != 0)
    error = {errno, std::generic_category()};
  ::close(fd);
  return error;
}

namespace {

// Makes sure `file` (created when `create`, else only when it exists) is a regular file of this
// user with mode 0600. Creating it here, with mode 0600 at open, is what keeps the database from
// ever being readable by others; SQLite gives its WAL and shared-memory files the database's mode.
bool prepareFile(const std::filesystem::path& file, bool create) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(file.c_str(), flags, fileMode);
  if (fd < 0) return !create && errno == ENOENT;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ((info.st_mode & 07777) == fileMode || ::fchmod(fd, fileMode) == 0);
  ::close(fd);
  return ok;
}

// Prepares `sql`. Preparing reads the schema, so it may find the database busy as a statement
// does; it is tried again after the waits of `waitWhileBusy`, until the deadline.
sqlite3_stmt* prepareWaitingWhileBusy(sqlite3* db, const char* sql, unsigned int flags,
                                      const Clock::time_point& deadline) {
  for (int attempt = 0;; ++attempt) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, flags, &statement, nullptr);
    if (rc == SQLITE_OK) return statement;
    sqlite3_finalize(statement);
    if ((rc & 0xff) != SQLITE_BUSY || !waitWhileBusy(deadline, attempt)) return nullptr;
  }
}

// Steps `statement`. A statement that has not produced a row yet and finds the database busy
// (SQLite reports some lock conflicts, such as a concurrent switch to WAL, without calling the
// busy handler) is run again after the waits of `waitWhileBusy`, until the deadline.
int stepWaitingWhileBusy(sqlite3_stmt* statement, bool started, const Clock::time_point& deadline) {
  int rc = sqlite3_step(statement);
  for (int attempt = 0; !started && (rc & 0xff) == SQLITE_BUSY && waitWhileBusy(deadline, attempt);
       ++attempt) {
    sqlite3_reset(statement);
    rc = sqlite3_step(statement);
  }
  return rc;
}

// Runs one setup statement to its end. True when it succeeded; `firstColumn` receives the text of
// the first column of its first row, when there is one.
bool runSetup(sqlite3* db, const Clock::time_point& deadline, const char* sql,
              std::string* firstColumn = nullptr) {
  sqlite3_stmt* statement = prepareWaitingWhileBusy(db, sql, 0, deadline);
  if (!statement) return false;
  int rc;
  bool started = false;
  while ((rc = stepWaitingWhileBusy(statement, started, deadline)) == SQLITE_ROW) {
    if (firstColumn && !started) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      if (text) *firstColumn = reinterpret_cast<const char*>(text);
    }
    started = true;
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

constexpr const char* createTable =
    "CREATE TABLE IF NOT EXISTS items ("
    "service BLOB NOT NULL, account BLOB NOT NULL, access_group BLOB NOT NULL, "
    "accessible TEXT NOT NULL, data BLOB NOT NULL, "
    "PRIMARY KEY (service, account, access_group))";

template <typename Bytes = std::string>
Bytes columnBytes(sqlite3_stmt* statement, int column) {
  using Byte = typename Bytes::value_type;
  const auto* bytes = static_cast<const Byte*>(sqlite3_column_blob(statement, column));
  int size = sqlite3_column_bytes(statement, column);
  if (!bytes || size <= 0) return {};
  return Bytes(bytes, bytes + size);
}

}  // namespace

// A cached prepared statement in use: binds parameters (all text is bound as bytes, so names
// with NUL or any other byte compare exactly) and resets itself when it goes out of scope.
class KeychainStore::Statement {
 public:
  Statement(sqlite3_stmt* statement, const Clock::time_point& deadline)
      : statement_(statement), deadline_(deadline) {}
  ~Statement() {
    if (statement_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

  void bindBytes(int index, const void* bytes, std::size_t size) {
    // A null pointer would bind NULL; empty bytes must stay an empty value.
    static const char empty = 0;
    note(sqlite3_bind_blob64(statement_, index, size ? bytes : &empty, size, SQLITE_STATIC));
  }
  void bindBytes(int index, std::string_view text) { bindBytes(index, text.data(), text.size()); }
  void bindText(int index, std::string_view text) {
    note(sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_STATIC, SQLITE_UTF8));
  }
  void bindNull(int index) { note(sqlite3_bind_null(statement_, index)); }

  // Steps once: SQLITE_ROW, SQLITE_DONE or an error (also a failed binding).
  int step() {
    if (bindError_ != SQLITE_OK) return bindError_;
    int rc = stepWaitingWhileBusy(statement_, started_, deadline_);
    started_ = true;
    return rc;
  }
  int bindError() const { return bindError_; }

 private:
  void note(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  }
  sqlite3_stmt* statement_;
  const Clock::time_point& deadline_;
  int bindError_ = SQLITE_OK;
  bool started_ = false;
};

namespace {

OSStatus statusOf(int rc) {
  switch (rc) {
    case SQLITE_ROW:
    case SQLITE_DONE:
    case SQLITE_OK:
      return errSecSuccess;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return errSecParam;
    default:
      return errSecIO;
  }
}

}  // namespace

std::unique_ptr<KeychainStore> KeychainStore::open(const std::filesystem::path& directory,
                                                   OSStatus& status) {
  status = errSecNotAvailable;
  const std::filesystem::path database = directory / databaseName;
  if (makeKeychainDirectory(directory) || !prepareFile(database, true) ||
      !prepareFile(database.string() + "-wal", false) ||
      !prepareFile(database.string() + "-shm", false)) {
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(database.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<KeychainStore> store(new KeychainStore(db));
  const Clock::time_point& deadline = store->startCall();
  sqlite3_busy_handler(db, busyHandler, &store->busyDeadline_);
  std::string journalMode;
  // WAL gives readers a consistent snapshot while another process writes; FULL syncs the WAL at
  // every commit, so a saved item survives a power loss.
  if (!runSetup(db, deadline, "PRAGMA journal_mode = WAL", &journalMode) || journalMode != "wal" ||
      !runSetup(db, deadline, "PRAGMA synchronous = FULL") ||
      !runSetup(db, deadline, createTable)) {
    return nullptr;
  }
  // Opened after the set-up, whose statements made SQLite create the WAL index; without it
  // every find runs its statement.
  store->walIndex_ = ::open((database.string() + "-shm").c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat index {};
  if (store->walIndex_ >= 0 && ::fstat(store->walIndex_, &index) == 0 &&
      index.st_size >= static_cast<off_t>(walIndexMapSize)) {
    void* mapped = ::mmap(nullptr, walIndexMapSize, PROT_READ, MAP_SHARED, store->walIndex_, 0);
    if (mapped != MAP_FAILED) store->walHeader_ = static_cast<const unsigned char*>(mapped);
  }
  status = errSecSuccess;
  return store;
}

KeychainStore::KeychainStore(sqlite3* db) : db_(db) {}

std::optional<KeychainStore::ChangeMark> KeychainStore::changeMark() const {
  if (!walHeader_) return std::nullopt;
  // The first copy, then the second: a writer fills them the other way round, so equal copies
  // read in this order are one whole header.
  ChangeMark mark, second;
  std::memcpy(mark.data(), walHeader_, walIndexHeaderSize);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(second.data(), walHeader_ + walIndexHeaderSize, walIndexHeaderSize);
  if (mark != second || mark[walIndexIsInitOffset] != 1) return std::nullopt;
  return mark;
}

void KeychainStore::forget() {
  answersMark_.reset();
  answers_.clear();
}

const std::chrono::steady_clock::time_point& KeychainStore::startCall() {
  busyDeadline_ = Clock::now() + busyTimeout;
  return busyDeadline_;
}

KeychainStore::~KeychainStore() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  for (auto& [shape, statement] : matchStatements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
  if (walHeader_) ::munmap(const_cast<unsigned char*>(walHeader_), walIndexMapSize);
  if (walIndex_ >= 0) ::close(walIndex_);
}

KeychainStore::Statement KeychainStore::statement(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return Statement(found->second, busyDeadline_);
  std::string text(sql);
  sqlite3_stmt* prepared =
      prepareWaitingWhileBusy(db_, text.c_str(), SQLITE_PREPARE_PERSISTENT, busyDeadline_);
  if (!prepared) return Statement(nullptr, busyDeadline_);
  statements_.emplace(std::move(text), prepared);
  return Statement(prepared, busyDeadline_);
}

KeychainStore::Statement KeychainStore::statement(MatchKind kind, const Match& match) {
  const MatchShape shape{kind, match.service.has_value(), match.account.has_value(),
                         match.accessGroups.size()};
  auto found = matchStatements_.find(shape);
  if (found != matchStatements_.end()) return Statement(found->second, busyDeadline_);
  std::string sql;
  switch (kind) {
    case MatchKind::select:
      sql = "SELECT service, account, access_group, accessible, data FROM items" +
            whereClause(match) + " ORDER BY service, account";
      break;
    case MatchKind::update:
      sql = "UPDATE items SET data = coalesce(?, data), accessible = coalesce(?, accessible)" +
            whereClause(match);
      break;
    case MatchKind::remove:
      sql = "DELETE FROM items" + whereClause(match);
      break;
  }
  sqlite3_stmt* prepared =
      prepareWaitingWhileBusy(db_, sql.c_str(), SQLITE_PREPARE_PERSISTENT, busyDeadline_);
  if (!prepared) return Statement(nullptr, busyDeadline_);
  matchStatements_.emplace(shape, prepared);
  return Statement(prepared, busyDeadline_);
}

std::string KeychainStore::whereClause(const Match& match) {
  std::string sql = " WHERE ";
  if (match.service) sql += "service = ? AND ";
  if (match.account) sql += "account = ? AND ";
  if (match.accessGroups.size() == 1) {
    sql += "access_group = ?";
    return sql;
  }
  // Several groups are tested row by row ("+" keeps SQLite from turning the terms into an IN
  // list, which it would hold in a temporary table built anew by every statement).
  sql += "(";
  for (std::size_t i = 0; i < match.accessGroups.size(); ++i) {
    sql += i ? " OR +access_group = ?" : "+access_group = ?";
  }
  sql += ")";
  return sql;
}

void KeychainStore::bindMatch(Statement& statement, const Match& match, int index) {
  if (match.service) statement.bindBytes(index++, *match.service);
  if (match.account) statement.bindBytes(index++, *match.account);
  for (const auto& group : match.accessGroups) statement.bindBytes(index++, group);
}

bool KeychainStore::Answer::answers(const Match& match) const {
  return service == match.service && account == match.account &&
         std::equal(accessGroups.begin(), accessGroups.end(), match.accessGroups.begin(),
                    match.accessGroups.end());
}

OSStatus KeychainStore::find(const Match& match, std::vector<Item>& read,
                            const std::vector<Item>*& items,
                            const std::function<void()>& afterRead) {
  startCall();
  read.clear();
  items = &read;
  if (match.accessGroups.empty()) return errSecItemNotFound;

  // The mark comes before the statement: a commit between the two makes the answer newer than
  // its mark, and the next find, seeing another header, reads again.
  const std::optional<ChangeMark> mark = changeMark();
  if (mark && mark == answersMark_) {
    for (const Answer& answer : answers_) {
      if (answer.answers(match)) {
        items = &answer.items;
        return answer.status;
      }
    }
  } else {
    answers_.clear();
    answersMark_ = mark;
  }

  Statement select = statement(MatchKind::select, match);
  if (!select) return errSecIO;
  bindMatch(select, match, 1);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = select.get();
    read.push_back(Item{columnBytes(row, 0), columnBytes(row, 1), columnBytes(row, 2),
                        columnBytes(row, 3), columnBytes<KeychainBytes>(row, 4)});
  }
  if (rc != SQLITE_DONE) {
    read.clear();
    return statusOf(rc);
  }
  if (afterRead) afterRead();
  const OSStatus status = read.empty() ? errSecItemNotFound : errSecSuccess;
  if (answersMark_) {
    // The items move into the remembered answer, which the caller then reads.
    if (answers_.size() == rememberedAnswers) answers_.erase(answers_.begin());
    answers_.push_back(Answer{
        match.service ? std::optional<std::string>(*match.service) : std::nullopt,
        match.account ? std::optional<std::string>(*match.account) : std::nullopt,
        std::vector<std::string>(match.accessGroups.begin(), match.accessGroups.end()), status,
        std::move(read)});
    read.clear();
    items = &answers_.back().items;
  }
  return status;
}

OSStatus KeychainStore::update(const Match& match, const KeychainBytes* data,
                               const std::optional<std::string>& accessible) {
  startCall();
  forget();
  if (match.accessGroups.empty()) return errSecItemNotFound;
  if (!data && !accessible) return errSecParam;
  Statement update = statement(MatchKind::update, match);
  if (!update) return errSecIO;
  if (data) {
    update.bindBytes(1, data->data(), data->size());
  } else {
    update.bindNull(1);
  }
  if (accessible) {
    update.bindText(2, *accessible);
  } else {
    update.bindNull(2);
  }
  bindMatch(update, match, 3);
  int rc = update.step();
  if (rc != SQLITE_DONE) return statusOf(rc);
  return sqlite3_changes(db_) > 0 ? errSecSuccess : errSecItemNotFound;
}

OSStatus KeychainStore::put(const std::string& service, const std::string& account,
                            const std::string& accessGroup, const std::string& accessible,
                            const KeychainBytes& data) {
  startCall();
  forget();
  // One statement inserts or replaces: an add racing another process's add of the same item
  // never fails, and the later of the two is what stays.
  Statement insert = statement(
      "INSERT INTO items (service, account, access_group, accessible, data) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (service, account, access_group) "
      "DO UPDATE SET accessible = excluded.accessible, data = excluded.data");
  if (!insert) return errSecIO;
  insert.bindBytes(1, service);
  insert.bindBytes(2, account);
  insert.bindBytes(3, accessGroup);
  insert.bindText(4, accessible);
  insert.bindBytes(5, data.data(), data.size());
  return statusOf(insert.step());
}

OSStatus KeychainStore::remove(const Match& match) {
  startCall();
  forget();
  if (match.accessGroups.empty()) return errSecItemNotFound;
  Statement remove = statement(MatchKind::remove, match);
  if (!remove) return errSecIO;
  bindMatch(remove, match, 1);
  int rc = remove.step();
  if (rc != SQLITE_DONE) return statusOf(rc);
  return sqlite3_changes(db_) > 0 ? errSecSuccess : errSecItemNotFound;
}

}  // namespace tamrel
