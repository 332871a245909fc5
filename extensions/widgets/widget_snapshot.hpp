#pragma once
// The widget snapshot: the one record every home-screen and lock-screen widget draws (reminders,
// open checklist items, shared checklists and counts, as GET "widgets" answers them), and its
// loader. The loader fetches a fresh snapshot through the request engine, keeps the last good
// one in the shared keychain item "widget-snapshot-v1", stands in that saved copy for up to a
// day while the network is unreachable, and turns every outcome into one result that carries a
// snapshot or the text to show instead. It never throws.
//
// Dates are wall-clock seconds since 1970 unless a field says otherwise.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/client/encrypted_credentials.hpp"
#include "core/model/coding.hpp"

namespace tamrel {

// One checklist item a widget can show and tick.
struct WidgetTask {
  std::string note;   // the note that holds the item
  std::string title;  // title of the note or checklist
  std::int64_t line = 0;
  std::string text;
  std::int64_t revision = 0;  // the note revision the item was read at

  // "note:line", e.g. "ab:4": tells items apart in views.
  std::string id() const;

  static WidgetTask decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WidgetTask& other) const;
};

struct WidgetReminder {
  std::string id;
  std::string text;
  double due = 0;  // seconds since 1970

  static WidgetReminder decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WidgetReminder& other) const;
};

struct WidgetChecklist {
  std::string id;
  std::string title;  // may be empty
  std::int64_t total = 0;
  std::int64_t completed = 0;
  std::vector<WidgetTask> items;  // the items the widget may show

  static WidgetChecklist decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WidgetChecklist& other) const;
};

// The answer of GET "widgets". Decoding is strict: a missing required key or a value of the
// wrong type fails the whole snapshot. Absent optionals are left out when encoded.
struct WidgetSnapshot {
  std::vector<WidgetReminder> reminders;
  std::vector<WidgetTask> items;  // open checklist items
  std::optional<std::vector<WidgetChecklist>> lists;
  std::optional<std::int64_t> openCount;
  std::optional<std::int64_t> completedCount;
  std::optional<std::int64_t> reminderCount;
  std::optional<std::vector<std::string>> warnings;
  // True when the service's answer is itself a saved agenda.
  std::optional<bool> snapshotOffline;

  // The fixed snapshot of placeholders and previews; its reminder is due 40 minutes after `now`.
  static WidgetSnapshot sample(double now);
  static WidgetSnapshot sample();  // at the current time

  static WidgetSnapshot decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WidgetSnapshot& other) const;
};

namespace widget_text {
inline constexpr std::string_view notConnected = "Open Tamrel to connect";
inline constexpr std::string_view couldNotRefresh = "Couldn't refresh. Tap to open Tamrel.";
// The dot is U+00B7 with a blank on each side.
inline constexpr std::string_view savedOffline = "Saved agenda \u00B7 offline";
inline constexpr std::string_view serviceOffline = "Saved agenda \u00B7 Tamrel offline";
}  // namespace widget_text

// The loader's answer.
struct WidgetSnapshotResult {
  std::optional<WidgetSnapshot> snapshot;
  std::string account;  // the snapshot's account; empty without a snapshot
  // When the snapshot was fetched (a saved copy: when it was saved); without a snapshot, when
  // the result was made.
  double date = 0;
  std::string message;  // shown when there is no snapshot
  bool cached = false;  // the snapshot is the saved copy from the keychain

  // The status line: "Saved agenda · offline" for a saved copy, "Saved agenda · Tamrel offline"
  // for a snapshot the service marked offline, else none.
  std::optional<std::string> notice() const;
};

class WidgetSnapshotLoader {
 public:
  WidgetSnapshotLoader() = delete;

  // The keychain item of the saved copy, and the most bytes it may hold.
  static constexpr std::string_view savedItem = "widget-snapshot-v1";
  static constexpr std::size_t savedLimit = 262'144;

  // The stored form of the last good snapshot.
  struct Saved {
    std::string owner;   // account of the connection record at fetch time; never empty
    std::string device;  // device of the connection record at fetch time
    double date = 0;     // seconds since 2001-01-01T00:00:00Z (the platform's date value)
    WidgetSnapshot snapshot;

    static Saved decode(const coding::Decoder& decoder, const boost::json::value& json);
    boost::json::value encode() const;
  };

  // The operations a load uses; an empty one takes its default.
  using Credentials = std::function<boost::asio::awaitable<std::optional<EncryptedCredentials>>()>;
  using Fetch = std::function<boost::asio::awaitable<WidgetSnapshot>()>;
  using Read = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view account)>;
  using Write = std::function<void(std::span<const std::uint8_t> bytes, std::string_view account)>;

  // Defaults: the connection record from EncryptedTransport::shared(); a fresh GET "widgets"
  // through a new API; EncryptedKeychain::load and ::save; `now` the time of the call.
  static boost::asio::awaitable<WidgetSnapshotResult> load(Credentials credentials = {},
                                                           Fetch fetch = {}, Read read = {},
                                                           Write write = {},
                                                           std::optional<double> now = {});

  // Whether a fetch failure means the network is unreachable (and a saved copy may stand in):
  // a URL error of one of the six offline codes.
  static bool isOffline(std::exception_ptr failure);
};

}  // namespace tamrel
