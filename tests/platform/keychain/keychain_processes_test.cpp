// Several processes on one keychain. Each case forks before it touches the keychain (and before
// any thread exists), so every process opens the store on its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/keychain/keychain_fixture.hpp"

namespace tamrel::testing {
namespace {

// A one-byte signal from one process to another. Each side closes the end it does not use, so
// a reader sees the end of the pipe once the writer has gone.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    closeReadEnd();
    closeWriteEnd();
  }
  void closeReadEnd() { closeEnd(0); }
  void closeWriteEnd() { closeEnd(1); }
  void signal() const {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }
  bool wait() const {
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  void closeEnd(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    fds_[end] = -1;
  }
  int fds_[2] = {-1, -1};
};

// A forked process that runs `body` and exits with its result. A child still running when its
// parent gives up (a failed assertion) is killed.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<bool()>& body) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body() ? 0 : 1);
    EXPECT_GT(pid_, 0);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child; true when it exited with success.
  bool succeeded() {
    int status = 0;
    bool exited = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
};

bool fail(const std::string& message) {
  std::fprintf(stderr, "[pid %d] %s\n", static_cast<int>(::getpid()), message.c_str());
  return false;
}

// Another process that runs `action` once this one lets it (act()), and then answers.
class SignalledChild {
 public:
  explicit SignalledChild(const std::function<bool()>& action)
      : child_([this, action] {
          go_.closeWriteEnd();
          done_.closeReadEnd();
          if (!go_.wait()) return fail("parent went away");
          if (!action()) return false;
          done_.signal();
          return true;
        }) {
    go_.closeReadEnd();
    done_.closeWriteEnd();
  }
  // Lets the child act; true once it has.
  bool act() {
    go_.signal();
    return done_.wait();
  }
  bool succeeded() { return child_.succeeded(); }

 private:
  Pipe go_;
  Pipe done_;
  ChildProcess child_;
};

// Runs `body(1)` in a child process and `body(0)` in this one, both starting at the same moment.
// True when both returned true.
bool runTogether(const std::function<bool(int)>& body) {
  Pipe ready;
  Pipe start;
  ChildProcess child([&] {
    ready.closeReadEnd();
    start.closeWriteEnd();
    ready.signal();
    return start.wait() && body(1);
  });
  ready.closeWriteEnd();
  start.closeReadEnd();
  if (!ready.wait()) return fail("child did not start");
  start.signal();
  bool parentSucceeded = body(0);
  return child.succeeded() && parentSucceeded;
}

// Values larger than a database page, each fully determined by its writer and sequence number,
// so any mix of two writes (or of a write and an old value) is caught. Made once, when the
// program starts, so that forked processes share them.
constexpr int writers = 2;
constexpr int sequences = 1000;
constexpr std::size_t valueSize = 6000;

const std::vector<KeychainBytes> allValues = [] {
  std::vector<KeychainBytes> all;
  all.reserve(writers * sequences);
  for (int w = 0; w < writers; ++w) {
    for (int s = 0; s < sequences; ++s) {
      std::string header = "w" + std::to_string(w) + " s" + std::to_string(s) + "|";
      KeychainBytes bytes(valueSize);
      std::copy(header.begin(), header.end(), bytes.begin());
      std::uint32_t x = static_cast<std::uint32_t>(w * 1000003 + s + 1);
      for (std::size_t i = header.size(); i < valueSize; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
      }
      all.push_back(std::move(bytes));
    }
  }
  return all;
}();

const KeychainBytes& valueOf(int writer, int sequence) {
  return allValues.at(static_cast<std::size_t>(writer * sequences + sequence));
}

// The writer and sequence number of a whole value, or nothing for anything else.
std::optional<std::pair<int, int>> parseValue(const KeychainBytes& bytes) {
  int writer = -1;
  int sequence = -1;
  std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 24));
  if (std::sscanf(head.c_str(), "w%d s%d|", &writer, &sequence) != 2 || writer < 0 ||
      writer >= writers || sequence < 0 || sequence >= sequences) {
    return std::nullopt;
  }
  if (bytes != valueOf(writer, sequence)) return std::nullopt;
  return std::pair{writer, sequence};
}

TEST_F(KeychainTest, TwoProcessesWritingOneItemOnlyEverReadWholeValues) {
  constexpr int rounds = sequences;
  // Each writer saves its values in order and reads the item back after every save: it must see
  // one whole value, its own latest or one of the other writer's, never an older one than it
  // has already seen.
  auto writeAndRead = [&](int me) {
    const auto item = itemQuery("connection");
    int lastOther = -1;
    for (int i = 0; i < rounds; ++i) {
      if (OSStatus status = save(item, valueOf(me, i)); status != errSecSuccess) {
        return fail("save " + std::to_string(i) + " failed: " + std::to_string(status));
      }
      KeychainBytes bytes;
      if (OSStatus status = load(item, bytes); status != errSecSuccess) {
        return fail("load " + std::to_string(i) + " failed: " + std::to_string(status));
      }
      auto parsed = parseValue(bytes);
      if (!parsed) return fail("read a torn value after save " + std::to_string(i));
      auto [writer, sequence] = *parsed;
      if (writer == me && sequence != i) {
        return fail("read own value " + std::to_string(sequence) + " after saving " +
                    std::to_string(i));
      }
      if (writer != me) {
        if (sequence < lastOther) return fail("read an older value of the other writer");
        lastOther = sequence;
      }
    }
    return true;
  };

  EXPECT_TRUE(runTogether(writeAndRead));

  KeychainBytes bytes;
  ASSERT_EQ(load(itemQuery("connection"), bytes), errSecSuccess);
  auto last = parseValue(bytes);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->second, rounds - 1);
}

TEST_F(KeychainTest, AnAddOfAnItemThatAnotherProcessAddedMeanwhileReplacesIt) {
  // This process's update finds the item missing; before its add stores the item, the other
  // process saves the same item (update: missing, then add). The later add must still succeed
  // and win, as an update would.
  const auto item = itemQuery("connection");
  SignalledChild child([&] {
    bool added = false;
    return (save(item, valueOf(1, 0), &added) == errSecSuccess && added) || fail("child's save");
  });
  int hookRuns = 0;
  setKeychainAddHook([&] {
    ++hookRuns;
    child.act();
    return errSecSuccess;
  });
  bool added = false;
  const OSStatus status = save(item, valueOf(0, 0), &added);
  setKeychainAddHook({});
  EXPECT_EQ(status, errSecSuccess);
  EXPECT_TRUE(added) << "this process's update found nothing";
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(child.succeeded());
  KeychainBytes bytes;
  ASSERT_EQ(load(item, bytes), errSecSuccess);
  EXPECT_EQ(parseValue(bytes), (std::pair<int, int>(0, 0))) << "the later add wins";
}

TEST_F(KeychainTest, ConcurrentSavesOfNewItemsNeverFail) {
  constexpr int items = 100;
  // Both processes save the same new names at the same moment; each save succeeds and every
  // item ends up whole. (Whether one add ever lands on the other's item is left to timing; the
  // case above makes that happen.)
  auto saveAll = [&](int me) {
    for (int i = 0; i < items; ++i) {
      if (OSStatus status = save(itemQuery("new-" + std::to_string(i)), valueOf(me, i));
          status != errSecSuccess) {
        return fail("save of new item " + std::to_string(i) + " failed: " + std::to_string(status));
      }
    }
    return true;
  };
  EXPECT_TRUE(runTogether(saveAll));

  for (int i = 0; i < items; ++i) {
    KeychainBytes bytes;
    ASSERT_EQ(load(itemQuery("new-" + std::to_string(i)), bytes), errSecSuccess);
    auto parsed = parseValue(bytes);
    ASSERT_TRUE(parsed.has_value()) << i;
    EXPECT_EQ(parsed->second, i);
  }
}

TEST_F(KeychainTest, AnotherProcessSeesEachSaveAtOnce) {
  constexpr int rounds = 50;
  Pipe toChild;
  Pipe toParent;
  const auto item = itemQuery("widget-snapshot-v1");
  // Turns: the parent saves and signals; the child loads what the parent saved, saves its own
  // value and signals back; both keep their store open all along.
  ChildProcess child([&] {
    toChild.closeWriteEnd();
    toParent.closeReadEnd();
    for (int i = 0; i < rounds; ++i) {
      if (!toChild.wait()) return fail("parent went away");
      KeychainBytes bytes;
      if (load(item, bytes) != errSecSuccess || bytes != valueOf(0, i)) {
        return fail("did not see the parent's save " + std::to_string(i));
      }
      if (save(item, valueOf(1, i)) != errSecSuccess) return fail("save failed");
      toParent.signal();
    }
    return true;
  });
  toChild.closeReadEnd();
  toParent.closeWriteEnd();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(save(item, valueOf(0, i)), errSecSuccess);
    toChild.signal();
    ASSERT_TRUE(toParent.wait());
    KeychainBytes bytes;
    ASSERT_EQ(load(item, bytes), errSecSuccess);
    ASSERT_EQ(bytes, valueOf(1, i)) << "did not see the child's save " << i;
  }
  EXPECT_TRUE(child.succeeded());
}

TEST_F(KeychainTest, ProcessesCreatingTheKeychainTogetherAllSucceed) {
  // Several processes (the host app and its extensions starting at once) open a keychain
  // directory that does not exist yet, each saving its own item.
  constexpr int processes = 4;
  constexpr int attempts = 3;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto directory = root_ / ("fresh-" + std::to_string(attempt));
    configureKeychain({directory, {kSharedGroup}});
    Pipe start;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < processes; ++p) {
      children.push_back(std::make_unique<ChildProcess>([&, p] {
        start.closeWriteEnd();
        if (start.wait()) return fail("unexpected start signal");
        OSStatus status = save(itemQuery("item-" + std::to_string(p)), valueOf(p % 2, p));
        return status == errSecSuccess || fail("save failed: " + std::to_string(status));
      }));
    }
    start.closeWriteEnd();  // every child starts when it sees the end of the pipe
    for (auto& child : children) EXPECT_TRUE(child->succeeded()) << "attempt " << attempt;
    for (int p = 0; p < processes; ++p) {
      KeychainBytes bytes;
      ASSERT_EQ(load(itemQuery("item-" + std::to_string(p)), bytes), errSecSuccess);
      EXPECT_EQ(bytes, valueOf(p % 2, p));
    }
  }
}

// This process's reads between the changes of another process, which keeps its store open all
// along. Each read is made twice: the second, with nothing changed, is answered without reading
// the database; after a change the next read must give what a fresh store would.
TEST_F(KeychainTest, ReadsSeeEveryChangeOfAnotherProcess) {
  struct Step {
    const char* change;
    std::function<OSStatus()> make;  // in the other process
    // What this process then reads (none: no item): "connection" without a group, in the app
    // group, its accessibility, and "routing".
    std::optional<std::string> connection, appConnection, accessible, routing;
  };
  const std::string later(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  const std::string unlocked(kSecAttrAccessibleWhenUnlocked);
  const std::vector<Step> steps = {
      {"add", [] { return save(itemQuery("connection"), bytesOf("one")); },
       "one", std::nullopt, later, std::nullopt},
      {"update", [] { return save(itemQuery("connection"), bytesOf("two")); },
       "two", std::nullopt, later, std::nullopt},
      {"add another", [] { return save(itemQuery("routing"), bytesOf("r")); },
       "two", std::nullopt, later, "r"},
      {"add in the later group", [] { return save(itemQuery("connection", kAppGroup), bytesOf("app")); },
       "two", "app", later, "r"},
      {"delete in the first group", [] { return SecItemDelete(itemQuery("connection", kSharedGroup)); },
       "app", "app", later, "r"},
      {"change the accessibility only",
       [&] { return SecItemUpdate(itemQuery("connection"), {{kSecAttrAccessible, unlocked}}); },
       "app", "app", unlocked, "r"},
      {"same bytes again", [] { return save(itemQuery("connection", kAppGroup), bytesOf("app")); },
       "app", "app", later, "r"},
      {"delete all", [] { return SecItemDelete({{kSecClass, kSecClassGenericPassword}}); },
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };

  Pipe toChild;
  Pipe toParent;
  ChildProcess child([&] {
    toChild.closeWriteEnd();
    toParent.closeReadEnd();
    for (const Step& step : steps) {
      if (!toChild.wait()) return fail("parent went away");
      if (OSStatus status = step.make(); status != errSecSuccess)
        return fail(std::string(step.change) + " failed: " + std::to_string(status));
      toParent.signal();
    }
    return true;
  });
  toChild.closeReadEnd();
  toParent.closeWriteEnd();

  int databaseReads = 0;
  setKeychainReadHook([&] { ++databaseReads; });
  auto read = [](const KeychainAttributes& query) -> std::optional<std::string> {
    KeychainBytes bytes;
    OSStatus status = load(query, bytes);
    EXPECT_TRUE(status == errSecSuccess || status == errSecItemNotFound) << status;
    return status == errSecSuccess ? std::optional(textOf(bytes)) : std::nullopt;
  };
  auto accessibility = [](const KeychainAttributes& query) -> std::optional<std::string> {
    KeychainAttributes stored;
    if (attributes(query, stored) != errSecSuccess) return std::nullopt;
    return std::get<std::string>(stored.at(kSecAttrAccessible));
  };
  auto readAll = [&](const Step& step) {
    EXPECT_EQ(read(itemQuery("connection")), step.connection) << "after: " << step.change;
    EXPECT_EQ(read(itemQuery("connection", kAppGroup)), step.appConnection)
        << "after: " << step.change;
    EXPECT_EQ(accessibility(itemQuery("connection")), step.accessible) << "after: " << step.change;
    EXPECT_EQ(read(itemQuery("routing")), step.routing) << "after: " << step.change;
  };

  // Nothing yet: every read finds nothing, and finds it again from memory.
  const Step empty{"nothing", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  readAll(empty);
  for (const Step& step : steps) {
    const int before = databaseReads;
    readAll(step.change == steps.front().change ? empty : *(&step - 1));
    EXPECT_EQ(databaseReads, before) << "an unchanged store was read again before: "
                                     << step.change;
    toChild.signal();
    ASSERT_TRUE(toParent.wait()) << step.change;
    readAll(step);
    EXPECT_GT(databaseReads, before) << "the store was not read after: " << step.change;
  }
  EXPECT_TRUE(child.succeeded());
}

// A commit of another process that lands between this process's read of the database and the
// moment the answer is kept: the answer is the old value, and the next read the new one.
TEST_F(KeychainTest, AChangeMadeWhileAReadIsUnderWayIsSeenByTheNextRead) {
  const auto item = itemQuery("connection");
  ASSERT_EQ(save(item, bytesOf("old")), errSecSuccess);
  SignalledChild child([&] { return save(item, bytesOf("new")) == errSecSuccess || fail("save"); });
  int hookRuns = 0;
  setKeychainReadHook([&] {
    if (hookRuns++ == 0) child.act();
  });
  KeychainBytes bytes;
  ASSERT_EQ(load(item, bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "old");
  ASSERT_EQ(load(item, bytes), errSecSuccess);
  EXPECT_EQ(textOf(bytes), "new");
  EXPECT_TRUE(child.succeeded());
}

// One process saves values in order and, after each save returned, publishes its number; the
// other reads all along and never reads a value older than the last one published before its
// read began.
TEST_F(KeychainTest, AReaderNeverFallsBehindACommittedWrite) {
  constexpr int rounds = 300;
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* published = new (shared) std::atomic<int>(-1);
  const auto item = itemQuery("connection");
  const bool together = runTogether([&](int me) {
    if (me == 1) {
      for (int i = 0; i < rounds; ++i) {
        if (save(item, valueOf(1, i)) != errSecSuccess) return fail("save failed");
        published->store(i);
      }
      return true;
    }
    for (int seen = -1; seen < rounds - 1;) {
      const int committed = published->load();
      KeychainBytes bytes;
      OSStatus status = load(item, bytes);
      if (status == errSecItemNotFound && committed < 0) continue;
      if (status != errSecSuccess) return fail("load failed: " + std::to_string(status));
      auto parsed = parseValue(bytes);
      if (!parsed) return fail("read a torn value");
      if (parsed->second < committed)
        return fail("read " + std::to_string(parsed->second) + " after " +
                    std::to_string(committed) + " was saved");
      seen = parsed->second;
    }
    return true;
  });
  EXPECT_TRUE(together);
  ::munmap(shared, sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace tamrel::testing
