#pragma once
// Reading the user's private views: saved views fetched by address and opened (savedView),
// history pages built from the saved history index (historyPage), and private answers built from
// either, with saved files reassembled from chunks verified by digest, byte ranges and offline
// marking (privateResponse). Those three are operations of DirectWorkspaceTransport, defined in
// this folder; this header holds what they share and what their callers need to recognise.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/errors/error.hpp"

namespace tamrel {

// The error of a private view the service does not hold yet: domain "TamrelPrivateView", code
// 404, "This item has not finished syncing to encrypted storage yet.".
inline constexpr std::string_view privateViewErrorDomain = "TamrelPrivateView";
inline constexpr long notYetSyncedCode = 404;
Error notYetSyncedError();
bool isNotYetSynced(const Error& error) noexcept;

// Bytes of every chunk of a saved file but the last.
inline constexpr std::size_t chunkSize = 4'194'304;
// The largest saved file: the largest payload less the largest metadata and its length field.
inline constexpr std::size_t maximumSavedFile = 33'488'892;
// The largest sealed saved view the service may send.
inline constexpr std::size_t maximumSealedView = 6'291'456;
// The longest history cursor, in characters.
inline constexpr std::size_t maximumCursorLength = 240;

// Whether history entry key `a` ([created, id]) comes before `b`: by the number first (a
// non-number counts as 0), then by the text in Unicode canonical order (a non-string counts as
// empty). Equal keys do not precede each other.
bool historyEntryPrecedes(const boost::json::value& a, const boost::json::value& b);

// The cursor of a history entry: base64url without padding of the JSON text [created, id], at
// most maximumCursorLength characters. An id too long for that is cut: the cursor's id text is
// the longest prefix of the id's NFC form (at a character boundary) that fits, a zero character
// and 16 hex digits of the SHA-256 of that NFC form, and its JSON text is followed by one space,
// which marks it as cut (no exact cursor is written with it, and no id can carry it). historyPage
// reads such a cursor back exactly by finding the id among the index entries and messages it
// reads (reading on past the limit until it does), and then answers as the exact cursor would;
// where that id is gone it shows each message it cannot place rather than lose it. Any other
// reader sees a [number, string] key that sorts before every id with that prefix, so it never
// repeats a message.
std::string historyCursor(const boost::json::value& created, std::string_view id);

// A JSON answer as an offline snapshot: live flags off, "processing" off for queued and running
// items, "snapshotOffline" on, through the lists that hold such items.
boost::json::value offlineSnapshot(const boost::json::value& value);

// The "emptyActivations" of a routing state (conversation code -> activation entry) when it is an
// object of objects; else empty.
boost::json::object emptyActivationTable(const boost::json::object& state);

// A time in seconds as header text: the shortest decimal that reads back to the same double,
// never with an exponent, with ".0" after a whole number ("0.0", "1734180000.0", "0.5").
std::string syncedAtText(double seconds);

}  // namespace tamrel
