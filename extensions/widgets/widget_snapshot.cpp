/*
 * Wires the widget snapshot types to the coding field lists, builds a sample snapshot and
 * classifies failures as offline or not. WidgetSnapshotLoader::load reads the connection record,
 * fetches once, then reads the record again and requires the same account, device and key. A fresh
 * snapshot is saved to the keychain when its encoding fits the size limit. A saved copy is used
 * instead only after an offline failure, and only when it belongs to the same account and device
 * and is less than a day old. The failures load catches become a message on an empty result.
 */
#include "extensions/widgets/widget_snapshot.hpp"

#include <utility>

#include "core/client/api.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/client/encrypted_transport.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {

namespace asio = boost::asio;

namespace {

// One field list per type feeds the DECODE, ENCODE and EQUALITY macros below.
constexpr auto taskFields = coding::fields(
    TAMREL_FIELD(WidgetTask, note), TAMREL_FIELD(WidgetTask, title), TAMREL_FIELD(WidgetTask, line),
    TAMREL_FIELD(WidgetTask, text), TAMREL_FIELD(WidgetTask, revision));
constexpr auto reminderFields =
    coding::fields(TAMREL_FIELD(WidgetReminder, id), TAMREL_FIELD(WidgetReminder, text),
                   TAMREL_FIELD(WidgetReminder, due));
constexpr auto checklistFields =
    coding::fields(TAMREL_FIELD(WidgetChecklist, id), TAMREL_FIELD(WidgetChecklist, title),
                   TAMREL_FIELD(WidgetChecklist, total), TAMREL_FIELD(WidgetChecklist, completed),
                   TAMREL_FIELD(WidgetChecklist, items));
constexpr auto snapshotFields = coding::fields(
    TAMREL_FIELD(WidgetSnapshot, reminders), TAMREL_FIELD(WidgetSnapshot, items),
    TAMREL_FIELD(WidgetSnapshot, lists), TAMREL_FIELD(WidgetSnapshot, openCount),
    TAMREL_FIELD(WidgetSnapshot, completedCount), TAMREL_FIELD(WidgetSnapshot, reminderCount),
    TAMREL_FIELD(WidgetSnapshot, warnings), TAMREL_FIELD(WidgetSnapshot, snapshotOffline));
using Saved = WidgetSnapshotLoader::Saved;
constexpr auto savedFields =
    coding::fields(TAMREL_FIELD(Saved, owner), TAMREL_FIELD(Saved, device),
                   TAMREL_FIELD(Saved, date), TAMREL_FIELD(Saved, snapshot));

// 2001-01-01T00:00:00Z in seconds since 1970: the origin of the platform's date values.
constexpr double referenceDate = 978'307'200;
// One day in seconds. A saved copy must be younger than this to stand in.
constexpr double savedLifetime = 86'400;

}  // namespace

// Saved gets decode and encode only, with no equality.
TAMREL_CODING_DECODE(WidgetTask, taskFields)
TAMREL_CODING_ENCODE(WidgetTask, taskFields)
TAMREL_CODING_EQUALITY(WidgetTask, taskFields)
TAMREL_CODING_DECODE(WidgetReminder, reminderFields)
TAMREL_CODING_ENCODE(WidgetReminder, reminderFields)
TAMREL_CODING_EQUALITY(WidgetReminder, reminderFields)
TAMREL_CODING_DECODE(WidgetChecklist, checklistFields)
TAMREL_CODING_ENCODE(WidgetChecklist, checklistFields)
TAMREL_CODING_EQUALITY(WidgetChecklist, checklistFields)
TAMREL_CODING_DECODE(WidgetSnapshot, snapshotFields)
TAMREL_CODING_ENCODE(WidgetSnapshot, snapshotFields)
TAMREL_CODING_EQUALITY(WidgetSnapshot, snapshotFields)
TAMREL_CODING_DECODE(WidgetSnapshotLoader::Saved, savedFields)
TAMREL_CODING_ENCODE(WidgetSnapshotLoader::Saved, savedFields)

std::string WidgetTask::id() const {
  return note + ":" + std::to_string(line);
}

WidgetSnapshot WidgetSnapshot::sample(double now) {
  const std::string title = "A little weekend away";
  // The aggregate order is note, title, line, text, revision. The list below reports 5 in total
  // with 2 completed, which matches these 3 open items.
  std::vector<WidgetTask> tasks{{"example", title, 0, "Pack the camera", 1},
                                {"example", title, 1, "Save a place for lunch", 1},
                                {"example", title, 2, "Download the playlist", 1}};
  WidgetSnapshot snapshot;
  snapshot.items = tasks;
  // The reminder is due 2,400 seconds (40 minutes) after `now`.
  snapshot.reminders = {{"example", "A little time outside", now + 2'400}};
  snapshot.lists = std::vector<WidgetChecklist>{{"example", title, 5, 2, tasks}};
  snapshot.openCount = 3;
  snapshot.completedCount = 2;
  snapshot.reminderCount = 1;
  return snapshot;
}

WidgetSnapshot WidgetSnapshot::sample() {
  return sample(clock::now());
}

std::optional<std::string> WidgetSnapshotResult::notice() const {
  // A cached result reports the saved-offline notice even when its snapshot also says the service
  // was offline.
  if (cached) return std::string(widget_text::savedOffline);
  // Only a value equal to true counts; anything else gives no notice.
  if (snapshot && snapshot->snapshotOffline == true)
    return std::string(widget_text::serviceOffline);
  return std::nullopt;
}

bool WidgetSnapshotLoader::isOffline(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    // The exception is rethrown so that its type can be inspected.
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    // An Error from any other domain is not treated as offline.
    if (error.domain() != url_error::domain) return false;
    // Offline codes: -1001 and -1003 to -1006 and -1009, as bits of code + 1009.
    const long bit = error.code() + 1009;
    // Worked example: code -1005 gives bit 4, which is set in the mask, so the result is true.
    // Code -1002 gives bit 7, which is clear, so false. Code -1010 gives -1, which is outside 0 to
    // 8, so false.
    return bit >= 0 && bit <= 8 && ((0x179 >> bit) & 1) != 0;
  } catch (...) {
    // Exceptions that are not Error never count as offline.
    return false;
  }
}

namespace {

// The result has no snapshot and no account. It is dated now and carries the message.
WidgetSnapshotResult without(std::string_view message) {
  WidgetSnapshotResult result;
  result.date = clock::now();
  result.message = std::string(message);
  return result;
}

// A record the loader may fetch for: no pending invitation, not marked unenrolled, and an
// account. An account that is present but empty counts as none.
bool connected(const EncryptedCredentials& record) {
  return !record.psk && record.enrolled != false && record.accountID && !record.accountID->empty();
}

// The connection record, or none when reading it failed.
asio::awaitable<std::optional<EncryptedCredentials>> readRecord(
    const WidgetSnapshotLoader::Credentials& credentials) {
  std::optional<asio::awaitable<std::optional<EncryptedCredentials>>> reading;
  try {
    // Calling the hook may throw before an awaitable exists, and awaiting may throw later. Both
    // count as no record.
    reading.emplace(credentials());
  } catch (...) {
    co_return std::nullopt;
  }
  std::optional<EncryptedCredentials> record;
  try {
    record = co_await std::move(*reading);
  } catch (...) {
    co_return std::nullopt;
  }
  co_return record;
}

asio::awaitable<std::optional<EncryptedCredentials>> storedRecord() {
  co_return EncryptedTransport::shared().storedCredentials();
}

asio::awaitable<WidgetSnapshot> fetchFresh() {
  API api;
  RequestOptions options;
  options.fresh = true;
  co_return co_await api.request<WidgetSnapshot>("widgets", std::move(options));
}

}  // namespace

asio::awaitable<WidgetSnapshotResult> WidgetSnapshotLoader::load(Credentials credentials,
                                                                 Fetch fetch, Read read,
                                                                 Write write,
                                                                 std::optional<double> now) {
  // One timestamp is used both for the saved copy's date and for the fresh result's date.
  const double loadTime = now.value_or(clock::now());
  // Each empty hook falls back to the shared transport, the network fetch or the keychain, so
  // callers can replace any subset.
  if (!credentials) credentials = storedRecord;
  if (!fetch) fetch = fetchFresh;
  if (!read) read = [](std::string_view item) { return EncryptedKeychain::load(item); };
  if (!write)
    write = [](std::span<const std::uint8_t> bytes, std::string_view item) {
      EncryptedKeychain::save(bytes, item);
    };

  // 1. A usable connection record, or nothing is fetched.
  std::optional<EncryptedCredentials> first = co_await readRecord(credentials);
  if (!first || !connected(*first)) co_return without(widget_text::notConnected);
  // Copies are kept so that the record read after the fetch can be compared against them.
  const std::string account = *first->accountID;
  const std::string device = first->device;
  const std::string key = first->privateKey;

  // 2. One fetch, no retry.
  std::optional<WidgetSnapshot> fetched;
  std::exception_ptr failure;
  std::optional<asio::awaitable<WidgetSnapshot>> fetching;
  try {
    // A synchronous throw from fetch() and a throw while awaiting both end up in `failure`. With
    // no awaitable, the await is skipped.
    fetching.emplace(fetch());
  } catch (...) {
    failure = std::current_exception();
  }
  if (fetching) {
    try {
      fetched = co_await std::move(*fetching);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  // 3. The record must still be the same connection, whatever the fetch did: another process
  // may have re-paired the device or switched accounts meanwhile.
  std::optional<EncryptedCredentials> again = co_await readRecord(credentials);
  // Any change to account, device or key discards the fetched snapshot and reports not connected.
  if (!again || !connected(*again) || *again->accountID != account || again->device != device ||
      again->privateKey != key)
    co_return without(widget_text::notConnected);

  // 4. A fresh snapshot is kept when its saved form fits, and answered either way.
  if (fetched) {
    std::optional<std::string> encoded;
    try {
      // The date is stored as seconds since the reference date, and step 6 reads it back on that
      // scale.
      encoded = coding::encode(Saved{account, device, loadTime - referenceDate, *fetched});
    } catch (...) {
    }
    // An encoding failure or an oversized encoding is simply not saved. A write that throws is
    // ignored too. Either way the fresh snapshot is still returned.
    if (encoded && encoded->size() <= savedLimit) {
      try {
        write(std::span(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()),
              savedItem);
      } catch (...) {
      }
    }
    WidgetSnapshotResult result;
    result.snapshot = std::move(fetched);
    result.account = account;
    result.date = loadTime;
    result.message = std::string(widget_text::notConnected);
    co_return result;
  }

  // 5. Only an unreachable network lets the saved copy stand in.
  if (!isOffline(failure)) co_return without(widget_text::couldNotRefresh);

  // 6. The saved copy of this account and device, less than a day old.
  std::optional<Saved> saved;
  try {
    // A missing item, a failed read or a failed decode all leave `saved` empty.
    std::optional<std::vector<std::uint8_t>> bytes = read(savedItem);
    if (bytes)
      saved = coding::decode<Saved>(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (...) {
  }
  // A copy saved for another account or device never stands in.
  if (!saved || saved->owner != account || saved->device != device)
    co_return without(widget_text::couldNotRefresh);
  // Example: a copy saved at load time 1,000,000,000 stores 21,692,800. Loaded 3,600 seconds
  // later, its age is 3,600, below 86,400, so it is used. A negative age (a copy from the future)
  // is rejected.
  const double age = (loadTime - referenceDate) - saved->date;
  // A NaN age fails both comparisons.
  if (!(age >= 0 && age < savedLifetime)) co_return without(widget_text::couldNotRefresh);
  WidgetSnapshotResult result;
  result.snapshot = std::move(saved->snapshot);
  result.account = account;
  // Converts back to seconds since 1970, so the result carries the time the copy was saved, not
  // the load time.
  result.date = saved->date + referenceDate;
  result.message = std::string(widget_text::notConnected);
  result.cached = true;
  co_return result;
}

}  // namespace tamrel
