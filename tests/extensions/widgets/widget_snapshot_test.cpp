// The widget snapshot's records and its loader, with the loader's operations replaced by small
// fakes: a connection record that can change while the fetch runs, a scripted fetch and a
// keychain item in memory.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model/coding.hpp"
#include "extensions/widgets/widget_snapshot.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The platform's date origin, 2001-01-01, in seconds since 1970.
constexpr double reference = 978'307'200;
// The `now` every load is given, and the clock's own time (when results without a snapshot are
// made): different, so a test sees which one a result carries.
constexpr double loadNow = reference + 800'000'000;
// The five-second gap between the two times shows whether a result took its date from the load or
// from the clock.
constexpr double clockNow = loadNow + 5;

// Two distinct 32-character device ids: one matches the record, the other stands for a different
// device.
const std::string deviceA(32, 'a');
const std::string deviceB(32, 'b');

// This record has no invitation key and no enrolled flag. The first test shows that such a record
// fetches.
EncryptedCredentials connection() {
  EncryptedCredentials record;
  record.version = 1;
  record.device = deviceA;
  record.relay = "relay";
  record.token = std::string(43, 't');
  record.serverKey = "server-key";
  record.privateKey = "key-1";
  record.accountID = "acct-1";
  return record;
}

// The reminder is due 600 seconds after the load time, so it stays finite and encodable.
WidgetSnapshot freshSnapshot() {
  WidgetSnapshot snapshot;
  snapshot.items = {{"n1", "Groceries", 4, "Lemons", 9}};
  snapshot.reminders = {{"r1", "Dentist", loadNow + 600}};
  snapshot.openCount = 1;
  return snapshot;
}

// It differs from the fresh snapshot, so comparing with `result.snapshot` shows which one was
// shown.
WidgetSnapshot savedSnapshot() {
  WidgetSnapshot snapshot;
  snapshot.items = {{"n-old", "Older list", 1, "Bread", 2}};
  return snapshot;
}

// The saved date counts from `reference`. An age of 60 gives loadNow − reference − 60 =
// 799,999,940. A negative age places the copy in the future.
std::string savedBytes(std::string owner, std::string device, double ageSeconds) {
  return coding::encode(WidgetSnapshotLoader::Saved{
      std::move(owner), std::move(device), loadNow - reference - ageSeconds, savedSnapshot()});
}

// The fakes one load runs against, and what they saw.
struct Fakes {
  // `before` is what the first credentials read returns; `duringFetch` may change a copy of it
  // later.
  std::optional<EncryptedCredentials> before = connection();
  // Applied to the record once the fetch has started (the re-check then reads the result).
  std::function<void(std::optional<EncryptedCredentials>&)> duringFetch;
  bool credentialsThrow = false;
  std::function<asio::awaitable<WidgetSnapshot>()> fetch;
  std::optional<std::string> item;  // the keychain item "widget-snapshot-v1"
  bool readThrows = false;
  bool writeThrows = false;

  int fetches = 0;
  int writes = 0;
  std::vector<std::string> itemsRead;

  // Wires the four fakes into `WidgetSnapshotLoader::load` and runs it to completion on the event
  // loop. The lambdas capture this frame by reference, which holds only because `runUntilComplete`
  // returns after the load ends.
  WidgetSnapshotResult load() {
    // This is a copy, so `duringFetch` changes what the later re-check reads without touching
    // `before`.
    std::optional<EncryptedCredentials> current = before;
    // Each call returns `current` as it is at that moment. The re-check after the fetch therefore
    // sees any change `duringFetch` made.
    auto credentials = [&]() -> asio::awaitable<std::optional<EncryptedCredentials>> {
      if (credentialsThrow) throw std::runtime_error("keychain locked");
      co_return current;
    };
    // The fetch count goes up and the record is changed before the scripted fetch is awaited, so
    // the change is in place when the fetch returns.
    auto fetcher = [&]() -> asio::awaitable<WidgetSnapshot> {
      ++fetches;
      if (duringFetch) duringFetch(current);
      co_return co_await fetch();
    };
    // The name is logged before the read can throw, so `itemsRead` also records reads that failed.
    auto read = [&](std::string_view name) -> std::optional<Bytes> {
      itemsRead.emplace_back(name);
      if (readThrows) throw std::runtime_error("keychain locked");
      if (!item) return std::nullopt;
      return Bytes(item->begin(), item->end());
    };
    // Writes are counted before the throw, so `writes` counts attempts. The loader must use the
    // single item name.
    auto write = [&](std::span<const std::uint8_t> bytes, std::string_view name) {
      ++writes;
      if (writeThrows) throw std::runtime_error("keychain full");
      ASSERT_EQ(name, "widget-snapshot-v1");
      item = std::string(bytes.begin(), bytes.end());
    };
    return runUntilComplete(WidgetSnapshotLoader::load(credentials, fetcher, read, write, loadNow));
  }
};

std::function<asio::awaitable<WidgetSnapshot>()> answers(WidgetSnapshot snapshot) {
  return [snapshot]() -> asio::awaitable<WidgetSnapshot> { co_return snapshot; };
}

// The unreachable `co_return` makes this a coroutine, so the error is raised when the fetch is
// awaited, not when the lambda is called.
std::function<asio::awaitable<WidgetSnapshot>()> fails(Error error) {
  return [error]() -> asio::awaitable<WidgetSnapshot> {
    throw error;
    co_return WidgetSnapshot{};
  };
}

// Builds an error in the URL error domain with the given code, as the offline rows need.
std::function<asio::awaitable<WidgetSnapshot>()> urlFailure(long code) {
  return fails(url_error::make(code));
}

// Installs a manual clock at `clockNow` for each test and restores the previous clock afterwards,
// so results without a snapshot carry a known date.
class WidgetSnapshotLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = clock::install(std::make_shared<ManualClock>(clockNow, 1'000));
  }
  void TearDown() override { clock::install(previous); }
  std::shared_ptr<Clock> previous;
};

// Records that are missing, unreadable, awaiting an invitation, not enrolled or without an account
// never fetch. An absent or true enrolled flag does fetch.
TEST_F(WidgetSnapshotLoaderTest, RecordsThatAreNotConnectedFetchNothing) {
  struct Row {
    const char* name;
    std::function<void(Fakes&)> setUp;
    int fetches;
  };
  const Row rows[] = {
      {"no record", [](Fakes& f) { f.before.reset(); }, 0},
      {"reading the record fails", [](Fakes& f) { f.credentialsThrow = true; }, 0},
      {"pending invitation", [](Fakes& f) { f.before->psk = "cHNr"; }, 0},
      {"marked not enrolled", [](Fakes& f) { f.before->enrolled = false; }, 0},
      {"no account", [](Fakes& f) { f.before->accountID.reset(); }, 0},
      {"empty account", [](Fakes& f) { f.before->accountID = ""; }, 0},
      {"enrolled absent fetches", [](Fakes& f) { f.before->enrolled.reset(); }, 1},
      {"enrolled true fetches", [](Fakes& f) { f.before->enrolled = true; }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fakes fakes;
    fakes.fetch = answers(freshSnapshot());
    // A valid saved copy is present, to show the not-connected path neither reads nor replaces it.
    const std::string savedBefore = savedBytes("acct-1", deviceA, 60);
    fakes.item = savedBefore;
    row.setUp(fakes);
    WidgetSnapshotResult result = fakes.load();
    EXPECT_EQ(fakes.fetches, row.fetches);
    if (row.fetches == 0) {
      EXPECT_FALSE(result.snapshot);
      EXPECT_EQ(result.message, "Open Tamrel to connect");
      EXPECT_EQ(result.account, "");
      // Not-connected results take the clock's time, not the `now` the load was given.
      EXPECT_EQ(result.date, clockNow);
      EXPECT_FALSE(result.cached);
      // The keychain item is not even read when the record is not connected.
      EXPECT_TRUE(fakes.itemsRead.empty());
      EXPECT_EQ(fakes.writes, 0);
      EXPECT_EQ(fakes.item, savedBefore);
    } else {
      EXPECT_EQ(result.snapshot, freshSnapshot());
      EXPECT_EQ(fakes.writes, 1);
    }
  }
}

// (saved copy before, fetch outcome, record during the fetch) -> result and saved copy after.
TEST_F(WidgetSnapshotLoaderTest, OutcomeTable) {
  enum class Shows { fresh, saved, notConnected, couldNotRefresh };
  enum class After { unchanged, fresh };
  struct Row {
    const char* name;
    std::optional<std::string> savedBefore;
    std::function<asio::awaitable<WidgetSnapshot>()> fetch;
    std::function<void(std::optional<EncryptedCredentials>&)> during;
    Shows shows;
    After after;
    std::function<void(Fakes&)> tweak = nullptr;
  };
  // Saved an hour before the load by the same account and device, so it is usable offline.
  const std::string recent = savedBytes("acct-1", deviceA, 3'600);
  // No change to the record during the fetch.
  const auto same = nullptr;
  const Row rows[] = {
      {"fresh, nothing saved before", std::nullopt, answers(freshSnapshot()), same, Shows::fresh,
       After::fresh},
      {"fresh replaces the saved copy", recent, answers(freshSnapshot()), same, Shows::fresh,
       After::fresh},
      {"fresh, saving fails", recent, answers(freshSnapshot()), same, Shows::fresh,
       After::unchanged, [](Fakes& f) { f.writeThrows = true; }},
      // Offline codes let a saved copy of the same account and device stand in.
      {"-1001 timed out", recent, urlFailure(-1001), same, Shows::saved, After::unchanged},
      {"-1003 cannot find host", recent, urlFailure(-1003), same, Shows::saved, After::unchanged},
      {"-1004 cannot connect", recent, urlFailure(-1004), same, Shows::saved, After::unchanged},
      {"-1005 connection lost", recent, urlFailure(-1005), same, Shows::saved, After::unchanged},
      {"-1006 DNS failed", recent, urlFailure(-1006), same, Shows::saved, After::unchanged},
      {"-1009 not connected", recent, urlFailure(-1009), same, Shows::saved, After::unchanged},
      // Every other failure ignores even a fresh saved copy.
      {"-1000 bad URL", recent, urlFailure(-1000), same, Shows::couldNotRefresh, After::unchanged},
      {"-1002 unsupported URL", recent, urlFailure(-1002), same, Shows::couldNotRefresh,
       After::unchanged},
      {"-1007 too many redirects", recent, urlFailure(-1007), same, Shows::couldNotRefresh,
       After::unchanged},
      {"-1008 resource unavailable", recent, urlFailure(-1008), same, Shows::couldNotRefresh,
       After::unchanged},
      {"-1010", recent, urlFailure(-1010), same, Shows::couldNotRefresh, After::unchanged},
      {"-999 cancelled", recent, urlFailure(-999), same, Shows::couldNotRefresh, After::unchanged},
      {"-1009 in another domain", recent, fails(Error("NSPOSIXErrorDomain", -1009, "x")), same,
       Shows::couldNotRefresh, After::unchanged},
      {"service error 503", recent, fails(Error("Tamrel", 503, "Unavailable")), same,
       Shows::couldNotRefresh, After::unchanged},
      {"answer without items", recent,
       []() -> asio::awaitable<WidgetSnapshot> {
         // The body lacks the required `items` key, so the strict decoding inside the fetch
         // throws. That counts as a failure, not as going offline.
         co_return coding::decode<WidgetSnapshot>(R"({"reminders":[]})");
       },
       same, Shows::couldNotRefresh, After::unchanged},
      {"cancellation", recent,
       []() -> asio::awaitable<WidgetSnapshot> {
         // Cancellation is not an offline code, so the saved copy is not used.
         throw CancellationError();
         co_return WidgetSnapshot{};
       },
       same, Shows::couldNotRefresh, After::unchanged},
      // Offline without a usable saved copy.
      {"offline, nothing saved", std::nullopt, urlFailure(-1009), same, Shows::couldNotRefresh,
       After::unchanged},
      {"offline, saved 86,399 s ago", savedBytes("acct-1", deviceA, 86'399), urlFailure(-1009),
       same, Shows::saved, After::unchanged},
      {"offline, saved 86,400 s ago", savedBytes("acct-1", deviceA, 86'400), urlFailure(-1009),
       same, Shows::couldNotRefresh, After::unchanged},
      {"offline, saved 0 s ago", savedBytes("acct-1", deviceA, 0), urlFailure(-1009), same,
       Shows::saved, After::unchanged},
      {"offline, saved 1 s in the future", savedBytes("acct-1", deviceA, -1), urlFailure(-1009),
       same, Shows::couldNotRefresh, After::unchanged},
      {"offline, saved by another account", savedBytes("acct-2", deviceA, 60), urlFailure(-1009),
       same, Shows::couldNotRefresh, After::unchanged},
      {"offline, saved by another device", savedBytes("acct-1", deviceB, 60), urlFailure(-1009),
       same, Shows::couldNotRefresh, After::unchanged},
      {"offline, saved copy unreadable",
       std::string(R"({"owner":"acct-1","device":")") + deviceA + R"(","date":1})",
       urlFailure(-1009), same, Shows::couldNotRefresh, After::unchanged},
      {"offline, keychain read fails", recent, urlFailure(-1009), same, Shows::couldNotRefresh,
       After::unchanged, [](Fakes& f) { f.readThrows = true; }},
      // The record changed while the fetch ran: whatever it gave is dropped, nothing is saved.
      {"account switched, fetch succeeded", recent, answers(freshSnapshot()),
       [](auto& r) { r->accountID = "acct-2"; }, Shows::notConnected, After::unchanged},
      {"account switched, offline", recent, urlFailure(-1009),
       [](auto& r) { r->accountID = "acct-2"; }, Shows::notConnected, After::unchanged},
      {"device re-paired", recent, answers(freshSnapshot()), [](auto& r) { r->device = deviceB; },
       Shows::notConnected, After::unchanged},
      {"new private key", recent, answers(freshSnapshot()),
       [](auto& r) { r->privateKey = "key-2"; }, Shows::notConnected, After::unchanged},
      {"now holds an invitation", recent, answers(freshSnapshot()),
       [](auto& r) { r->psk = "cHNr"; }, Shows::notConnected, After::unchanged},
      {"now marked not enrolled", recent, answers(freshSnapshot()),
       [](auto& r) { r->enrolled = false; }, Shows::notConnected, After::unchanged},
      {"record removed", recent, answers(freshSnapshot()), [](auto& r) { r.reset(); },
       Shows::notConnected, After::unchanged},
      {"account emptied", recent, answers(freshSnapshot()), [](auto& r) { r->accountID = ""; },
       Shows::notConnected, After::unchanged},
      {"token renewed only", recent, answers(freshSnapshot()),
       [](auto& r) { r->token = std::string(43, 'u'); }, Shows::fresh, After::fresh},
      {"marked enrolled meanwhile", recent, answers(freshSnapshot()),
       [](auto& r) { r->enrolled = true; }, Shows::fresh, After::fresh},
  };

  // Every row fetches exactly once, then its result and the keychain item afterwards are checked
  // against the row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fakes fakes;
    fakes.item = row.savedBefore;
    fakes.fetch = row.fetch;
    fakes.duringFetch = row.during;
    if (row.tweak) row.tweak(fakes);
    WidgetSnapshotResult result = fakes.load();
    EXPECT_EQ(fakes.fetches, 1);

    switch (row.shows) {
      case Shows::fresh:
        EXPECT_EQ(result.snapshot, freshSnapshot());
        EXPECT_EQ(result.account, "acct-1");
        // A fresh result is dated with the load's `now`.
        EXPECT_EQ(result.date, loadNow);
        // The message field keeps its connect text even when a snapshot is present.
        EXPECT_EQ(result.message, "Open Tamrel to connect");
        EXPECT_FALSE(result.cached);
        break;
      case Shows::saved:
        EXPECT_EQ(result.snapshot, savedSnapshot());
        EXPECT_EQ(result.account, "acct-1");
        // The shown date is the stored offset added back to `reference`. For `recent`, that gives
        // loadNow − 3,600.
        EXPECT_EQ(result.date,
                  reference + coding::decode<WidgetSnapshotLoader::Saved>(*row.savedBefore).date);
        EXPECT_EQ(result.message, "Open Tamrel to connect");
        EXPECT_TRUE(result.cached);
        // The saved copy was read exactly once, by its item name.
        EXPECT_EQ(fakes.itemsRead, std::vector<std::string>{"widget-snapshot-v1"});
        break;
      case Shows::notConnected:
      case Shows::couldNotRefresh:
        EXPECT_FALSE(result.snapshot);
        EXPECT_EQ(result.account, "");
        EXPECT_EQ(result.date, clockNow);
        EXPECT_EQ(result.message, row.shows == Shows::notConnected
                                      ? "Open Tamrel to connect"
                                      : "Couldn't refresh. Tap to open Tamrel.");
        EXPECT_FALSE(result.cached);
        break;
    }
    // Unchanged also covers the case where nothing was saved before; the item stays absent.
    if (row.after == After::unchanged) {
      EXPECT_EQ(fakes.item, row.savedBefore);
    } else {
      ASSERT_TRUE(fakes.item);
      auto saved = coding::decode<WidgetSnapshotLoader::Saved>(*fakes.item);
      EXPECT_EQ(saved.owner, "acct-1");
      EXPECT_EQ(saved.device, deviceA);
      // The saved date is the load's `now`, stored as an offset from `reference`.
      EXPECT_EQ(saved.date, loadNow - reference);
      EXPECT_EQ(saved.snapshot, freshSnapshot());
    }
  }
}

// A snapshot whose saved form has exactly `size` bytes: the fresh snapshot with one warning
// padded to fit.
WidgetSnapshot snapshotSavingTo(std::size_t size) {
  // Measures the saved form with an empty warning, then fills that warning with size − bare ASCII
  // 'w' characters, each adding one byte. `size` must be at least `bare`.
  WidgetSnapshot snapshot = freshSnapshot();
  snapshot.warnings = std::vector<std::string>{""};
  const std::size_t bare =
      coding::encode(WidgetSnapshotLoader::Saved{"acct-1", deviceA, loadNow - reference, snapshot})
          .size();
  (*snapshot.warnings)[0] = std::string(size - bare, 'w');
  return snapshot;
}

TEST_F(WidgetSnapshotLoaderTest, OnlySavedFormsUpTo262144BytesAreKept) {
  // The boundary: a saved form of 262,144 bytes is written, one byte more is not.
  for (std::size_t size : {std::size_t{262'144}, std::size_t{262'145}}) {
    SCOPED_TRACE(size);
    Fakes fakes;
    const std::string savedBefore = savedBytes("acct-1", deviceA, 60);
    fakes.item = savedBefore;
    WidgetSnapshot big = snapshotSavingTo(size);
    fakes.fetch = answers(big);
    WidgetSnapshotResult result = fakes.load();
    EXPECT_EQ(result.snapshot, big);  // shown either way
    if (size == 262'144) {
      ASSERT_EQ(fakes.writes, 1);
      EXPECT_EQ(fakes.item->size(), size);
    } else {
      EXPECT_EQ(fakes.writes, 0);
      EXPECT_EQ(fakes.item, savedBefore);
    }
  }
}

TEST_F(WidgetSnapshotLoaderTest, AnUnencodableSnapshotIsShownAndNotSaved) {
  Fakes fakes;
  WidgetSnapshot odd = freshSnapshot();
  // JSON cannot hold an infinite number, so saving fails. The snapshot is still shown and no write
  // is attempted.
  odd.reminders[0].due = std::numeric_limits<double>::infinity();
  fakes.fetch = answers(odd);
  WidgetSnapshotResult result = fakes.load();
  ASSERT_TRUE(result.snapshot);
  EXPECT_EQ(fakes.writes, 0);
}

// Decoding rejects missing required keys and wrong types, naming the failing path. Encoding
// round-trips and omits absent optional fields.
TEST(WidgetSnapshotRecords, DecodingIsStrictAndEncodingLeavesAbsentOptionsOut) {
  const std::string full = R"({"reminders":[{"id":"r","text":"t","due":1.5}],
    "items":[{"note":"abc","title":"T","line":12,"text":"x","revision":3}],
    "lists":[{"id":"l","title":"","total":5,"completed":2,"items":[]}],
    "openCount":1,"completedCount":2,"reminderCount":3,"warnings":["w"],"snapshotOffline":true})";
  WidgetSnapshot snapshot = coding::decode<WidgetSnapshot>(full);
  EXPECT_EQ(snapshot.items.at(0).id(), "abc:12");
  EXPECT_EQ(snapshot.snapshotOffline, true);
  // The full document survives an encode and decode unchanged.
  EXPECT_EQ(coding::decode<WidgetSnapshot>(coding::encode(snapshot)), snapshot);

  EXPECT_EQ(coding::encode(coding::decode<WidgetSnapshot>(R"({"reminders":[],"items":[]})")),
            R"({"reminders":[],"items":[]})");

  struct Bad {
    const char* json;
    const char* path;
  };
  // Each bad document is paired with the coding path that decoding must report.
  const Bad bad[] = {
      {R"({"reminders":[]})", "items"},
      {R"({"items":[]})", "reminders"},
      {R"({"reminders":[],"items":[{"note":"n","title":"t","line":1.5,"text":"x","revision":1}]})",
       "items[0].line"},
      {R"({"reminders":[{"id":"r","text":"t"}],"items":[]})", "reminders[0].due"},
      {R"({"reminders":[],"items":[],"lists":[{"id":"l","title":"t","total":1,"completed":0}]})",
       "lists[0].items"},
      {R"({"reminders":[],"items":[],"openCount":"3"})", "openCount"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    try {
      coding::decode<WidgetSnapshot>(b.json);
      // Reaching this line means decoding accepted a bad document.
      ADD_FAILURE() << "decoded";
    } catch (const coding::DecodingError& e) {
      EXPECT_EQ(coding::describePath(e.codingPath()), b.path);
    }
  }
}

// The saved form keeps its keys in a fixed order with no spaces, and 8.25e8 encodes as 8.25e+08.
// Removing any one of the four keys fails decoding.
TEST(WidgetSnapshotRecords, SavedFormIsCompactWithItsDateSince2001AndNeedsEveryKey) {
  WidgetSnapshot snapshot;
  std::string text = coding::encode(WidgetSnapshotLoader::Saved{"acct-1", "dev", 8.25e8, snapshot});
  EXPECT_EQ(text, R"({"owner":"acct-1","device":"dev","date":8.25e+08,)"
                  R"("snapshot":{"reminders":[],"items":[]}})");
  for (const char* missing : {"owner", "device", "date", "snapshot"}) {
    SCOPED_TRACE(missing);
    boost::json::object object = coding::parseDocument(text).as_object();
    object.erase(missing);
    EXPECT_THROW(coding::decodeValue<WidgetSnapshotLoader::Saved>(object), coding::DecodingError);
  }
}

// The cached flag decides first and gives the plain offline notice. Otherwise the service's
// `snapshotOffline` true gives its own notice, and a result without a snapshot has no notice.
TEST(WidgetSnapshotRecords, NoticeFollowsCachedBeforeTheServicesOwnFlag) {
  struct Row {
    bool snapshot;
    std::optional<bool> offline;
    bool cached;
    std::optional<std::string> notice;
  };
  const std::string saved = "Saved agenda \xC2\xB7 offline";
  const std::string serviceSaved = "Saved agenda \xC2\xB7 Tamrel offline";
  const Row rows[] = {
      {true, std::nullopt, false, std::nullopt},
      {true, false, false, std::nullopt},
      {true, true, false, serviceSaved},
      {true, true, true, saved},
      {true, false, true, saved},
      {false, std::nullopt, false, std::nullopt},
  };
  for (const Row& row : rows) {
    WidgetSnapshotResult result;
    if (row.snapshot) {
      result.snapshot = WidgetSnapshot{};
      result.snapshot->snapshotOffline = row.offline;
    }
    result.cached = row.cached;
    EXPECT_EQ(result.notice(), row.notice);
  }
}

// Sample data is placed around the given time: the reminder at 1,000 is due at 3,400, which is
// 2,400 seconds later.
TEST(WidgetSnapshotRecords, SampleIsBuiltAroundTheGivenTime) {
  WidgetSnapshot sample = WidgetSnapshot::sample(1'000);
  ASSERT_EQ(sample.items.size(), 3u);
  EXPECT_EQ(sample.items[1].id(), "example:1");
  EXPECT_EQ(sample.items[1].text, "Save a place for lunch");
  ASSERT_EQ(sample.reminders.size(), 1u);
  EXPECT_EQ(sample.reminders[0].due, 3'400);
  ASSERT_TRUE(sample.lists);
  EXPECT_EQ((*sample.lists)[0].items, sample.items);
  EXPECT_EQ((*sample.lists)[0].total, 5);
  EXPECT_EQ((*sample.lists)[0].completed, 2);
  EXPECT_EQ(sample.openCount, 3);
  EXPECT_EQ(sample.completedCount, 2);
  EXPECT_EQ(sample.reminderCount, 1);
  EXPECT_FALSE(sample.warnings);
  EXPECT_FALSE(sample.snapshotOffline);
}

}  // namespace
}  // namespace tamrel
