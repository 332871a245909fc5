// History pages: a page of a conversation's message history built from the saved history index
// (the stored pages, each with its oldest entry) and the saved pages themselves, with the cursor
// of the next older page.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_views.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url.hpp"
#include "platform/text/unicode.hpp"

namespace tamrel {

namespace {

// Any URL base serves: it only has to make every route a URL whose query can be read.
constexpr std::string_view placeholderBase = "https://history.invalid/";
constexpr std::int64_t defaultLimit = 40;
constexpr std::int64_t largestLimit = 5000;
constexpr std::size_t largestIndex = 95'000;
// A cursor of maximumCursorLength base64url characters carries at most this many bytes of JSON.
constexpr std::size_t largestCursorJSON = maximumCursorLength / 4 * 3;

std::string_view textOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Unicode canonical order: the scalars of the two texts' NFC forms (byte order of their UTF-8).
bool canonicallyBefore(std::string_view a, std::string_view b) {
  if (text::isNFC(a) && text::isNFC(b)) return a < b;
  return text::toNFC(a) < text::toNFC(b);
}

std::string nfcOf(std::string_view text) {
  return text::isNFC(text) ? std::string(text) : text::toNFC(text);
}

// A cut cursor's id text ends with a zero character and this many hex digits naming the id, and
// its JSON text is followed by this mark. The mark lies outside the id, where no id can put it,
// and the writer never writes it after an exact cursor, so an id that really ends like a cut
// one still reads back exactly.
constexpr std::size_t cutDigestDigits = 16;
constexpr char cutMark = ' ';

// The digits that name an id (in NFC) in a cut cursor: the start of its SHA-256.
std::string cutDigest(std::string_view nfcID) {
  return hexEncode(crypto::sha256(crypto::ByteView(
                       reinterpret_cast<const std::uint8_t*>(nfcID.data()), nfcID.size())))
      .substr(0, cutDigestDigits);
}

double entryNumber(const boost::json::value& key) {
  const boost::json::array* pair = json::asArray(key);
  if (!pair || pair->empty()) return 0;
  return json::asNumber((*pair)[0]).value_or(0);
}

std::string_view entryText(const boost::json::value& key) {
  const boost::json::array* pair = json::asArray(key);
  if (!pair || pair->size() < 2) return {};
  return json::asString((*pair)[1]).value_or(std::string_view());
}

bool entryPrecedes(double createdA, std::string_view idA, double createdB, std::string_view idB) {
  if (createdA != createdB) return createdA < createdB;
  return canonicallyBefore(idA, idB);
}

// "limit": absent or without a value is 40; otherwise a decimal integer, sign allowed, 1 to 5000.
std::int64_t historyLimit(const std::vector<URLQueryItem>& items) {
  auto found = std::find_if(items.begin(), items.end(),
                            [](const URLQueryItem& i) { return i.name == "limit"; });
  if (found == items.end() || !found->value) return defaultLimit;
  std::string_view text = *found->value;
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || limit < 1 ||
      limit > largestLimit)
    throw encryptionError("Invalid history limit.");
  return limit;
}

// A cursor as read: the key [created, id], and whether its text carries the mark of a cut one.
struct HistoryCursor {
  boost::json::value key;
  bool marked = false;
};

// "before": base64url of the JSON [finite number, string]; none without the item.
std::optional<HistoryCursor> historyCursorOf(const std::vector<URLQueryItem>& items) {
  auto found = std::find_if(items.begin(), items.end(),
                            [](const URLQueryItem& i) { return i.name == "before"; });
  if (found == items.end()) return std::nullopt;
  const std::optional<std::string>& value = found->value;
  auto characters =
      value ? std::count_if(value->begin(), value->end(),
                            [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; })
            : 0;
  if (!value || static_cast<std::size_t>(characters) > maximumCursorLength)
    throw encryptionError("Invalid history cursor.");
  std::string base64 = *value;
  std::replace(base64.begin(), base64.end(), '-', '+');
  std::replace(base64.begin(), base64.end(), '_', '/');
  while (base64.size() % 4 != 0) base64.push_back('=');
  std::optional<std::vector<std::uint8_t>> bytes = base64Decode(base64);
  if (!bytes) throw encryptionError("Invalid history cursor.");
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  boost::json::value cursor = json::parse(text);
  const boost::json::array* pair = json::asArray(cursor);
  if (!pair || pair->size() != 2 || !json::asNumber((*pair)[0]) || !json::asString((*pair)[1]))
    throw encryptionError("Invalid history cursor.");
  return HistoryCursor{std::move(cursor), text.ends_with(cutMark)};
}

boost::json::object parsedObject(const Bytes& body) {
  boost::json::value value = json::parse(textOf(body));
  boost::json::object* object = value.if_object();
  if (!object) throw encryptionError("Invalid workspace response.");
  return std::move(*object);
}

// The JSON text [created, id] that a cursor carries.
std::string cursorJSON(const boost::json::value& created, std::string_view id) {
  boost::json::array key;
  key.push_back(created);
  key.emplace_back(id);
  return json::write(key);
}

// A copy of a counted message: not transient, with a string "id" and a number "created".
struct Counted {
  double created;
  std::string id;  // as stored
  boost::json::object message;
};

// A copy as read from a page, and whether it waits for a cut cursor's id (it has the cursor's
// "created" and prefix) rather than being placed older than the cursor.
struct Copy {
  std::string nfc;  // the id's NFC form, which tells messages apart as the history's order does
  Counted counted;
  bool unknown;
};

// The page object an answer is built on, and the saved view that brought it (without its body):
// the first page the reading counts gives the answer its other keys, metadata and online flag.
struct PageTemplate {
  boost::json::object object;
  DirectWorkspaceTransport::SavedItem view;
};

// A page read behind a cut cursor since something could not be placed: its oldest entry, whether
// that entry could be placed, its copies in order and, while it may turn out to be the first page
// counted, its template.
struct PendingPage {
  double firstCreated;
  std::string firstID;
  bool firstUnknown;
  std::vector<Copy> copies;
  std::optional<PageTemplate> answer;
};

bool isLowerHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Where the messages older than a cursor end. An exact cursor compares as the history order
// does. A cut one (see historyCursor) names its id by a prefix and a digest: a message of the
// same "created" whose id (in NFC) has that prefix but another digest can be placed only once
// the id itself has been read, which place() notices by its digest.
class CursorBound {
 public:
  enum class Place { older, notOlder, unknown };

  explicit CursorBound(const HistoryCursor& cursor) : created_(entryNumber(cursor.key)) {
    std::string_view text = entryText(cursor.key);
    constexpr std::size_t tail = cutDigestDigits + 1;
    if (cursor.marked && text.size() >= tail && text[text.size() - tail] == '\0' &&
        std::all_of(text.end() - cutDigestDigits, text.end(), isLowerHexDigit)) {
      prefix_ = text.substr(0, text.size() - tail);
      digest_ = text.substr(text.size() - cutDigestDigits);
    } else {
      id_ = text;
      known_ = true;
    }
  }

  bool known() const { return known_; }

  // Where the key (created, id) lies against the cursor.
  Place place(double created, std::string_view id) {
    if (known_ || created != created_)
      return entryPrecedes(created, id, created_, id_) ? Place::older : Place::notOlder;
    std::string nfc = nfcOf(id);
    if (!nfc.starts_with(prefix_)) return nfc < prefix_ ? Place::older : Place::notOlder;
    if (cutDigest(nfc) != digest_) return Place::unknown;
    id_ = std::move(nfc);
    known_ = true;
    return Place::notOlder;
  }

 private:
  double created_;
  std::string id_;  // the id, once known (for a cut cursor: in NFC)
  bool known_ = false;
  std::string prefix_, digest_;
};

}  // namespace

bool historyEntryPrecedes(const boost::json::value& a, const boost::json::value& b) {
  return entryPrecedes(entryNumber(a), entryText(a), entryNumber(b), entryText(b));
}

std::string historyCursor(const boost::json::value& created, std::string_view id) {
  std::string text = cursorJSON(created, id);
  if (text.size() <= largestCursorJSON) return base64URLEncode(text);

  // Too long: the longest prefix of the id's NFC form, cut at a character boundary, that fits
  // together with the zero character and the digest that name the whole id, and the mark.
  const std::string nfc = nfcOf(id);
  std::string tail(1, '\0');
  tail += cutDigest(nfc);
  std::vector<std::size_t> boundaries;
  for (std::size_t i = 0; i < nfc.size(); ++i)
    if ((static_cast<unsigned char>(nfc[i]) & 0xC0) != 0x80) boundaries.push_back(i);
  auto cutAt = [&](std::size_t length) {
    return cursorJSON(created, nfc.substr(0, length) + tail) + cutMark;
  };
  std::size_t low = 0, high = boundaries.size();  // boundaries[low] always fits (it may be 0)
  while (low + 1 < high) {
    std::size_t middle = (low + high) / 2;
    if (cutAt(boundaries[middle]).size() <= largestCursorJSON)
      low = middle;
    else
      high = middle;
  }
  return base64URLEncode(cutAt(boundaries.empty() ? 0 : boundaries[low]));
}

boost::asio::awaitable<DirectWorkspaceTransport::SavedItem> DirectWorkspaceTransport::historyPage(
    std::string route, EncryptedCredentials keys) {
  // 1. The path, and the query items as a URL reads them ("+" stays "+").
  const std::string path = route.substr(0, route.find('?'));
  std::vector<URLQueryItem> items;
  if (std::optional<URL> url = URL::parse(std::string(placeholderBase) + route))
    items = url->queryItems().value_or(std::vector<URLQueryItem>());

  // 2, 3. Page size and cursor.
  const std::int64_t limit = historyLimit(items);
  const std::optional<HistoryCursor> cursor = historyCursorOf(items);
  std::optional<CursorBound> bound;
  if (cursor) bound.emplace(*cursor);
  using Place = CursorBound::Place;

  // 4. The conversation's history index.
  std::string code;
  if (path.starts_with("contexts/")) code = path.substr(9, path.find('/', 9) - 9);
  SavedItem index = co_await savedView("history-index/" + code, keys, false);
  boost::json::object indexObject = parsedObject(index.body);
  boost::json::array pages;
  {
    auto found = indexObject.find("pages");
    const boost::json::array* entries =
        found == indexObject.end() ? nullptr : json::asArray(found->value());
    if (!entries || entries->size() > largestIndex ||
        !std::all_of(entries->begin(), entries->end(), [](const auto& e) { return e.is_object(); }))
      throw encryptionError("Invalid saved history index.");
    pages = std::move(found->value().get_array());
  }

  // 5, 6. Pages in index order until more than `limit` messages are stored; a later page's copy
  // of a message replaces an earlier one.
  //
  // Behind a cut cursor, a key of the cursor's "created" whose id has the cursor's prefix can lie
  // on either side of the cursor's own id: such a message, or a page whose oldest entry is such a
  // key, cannot be placed until that id is read (from a message or from an index entry's
  // "first"). The index promises no order of its pages, so no page read tells that a later one
  // does not hold the id: from the first thing that cannot be placed, the pages read are kept
  // aside, and reading goes on until the id is read or the index ends. Once the id is known, the
  // pages kept aside are gone through again as the exact cursor reads them: a page whose oldest
  // entry turns out not older is skipped, and the stop comes after the same page. So a cut
  // cursor whose id is read gives the answer its exact cursor would, reading goes no further
  // than that id's page when the exact reading stopped before it, and entries after the point
  // where reading stops are neither read nor validated.
  std::unordered_map<std::string, Counted> stored;  // by the NFC form of the id
  std::optional<PageTemplate> answer;                // the first page the reading counts
  std::vector<PendingPage> pending;  // read since something could not be placed, in order
  bool pendingDecidesTemplate = false;  // a page kept aside is sure to be counted if reached
  bool full = false;                    // more than `limit` messages are stored: stop
  auto settle = [&] {
    for (PendingPage& page : pending) {
      if (page.firstUnknown && bound->place(page.firstCreated, page.firstID) != Place::older)
        continue;
      if (!answer && page.answer) answer = std::move(page.answer);
      for (Copy& copy : page.copies)
        if (!copy.unknown || bound->place(copy.counted.created, copy.counted.id) == Place::older)
          stored.insert_or_assign(std::move(copy.nfc), std::move(copy.counted));
      if (stored.size() > static_cast<std::size_t>(limit)) {
        full = true;
        break;
      }
    }
    pending.clear();
    pendingDecidesTemplate = false;
  };
  for (const boost::json::value& entry : pages) {
    const boost::json::object& page = entry.get_object();
    std::optional<std::string_view> pagePath;
    if (auto found = page.find("path"); found != page.end())
      pagePath = json::asString(found->value());
    const boost::json::array* oldest = nullptr;
    if (auto found = page.find("first"); found != page.end())
      oldest = json::asArray(found->value());
    if (!pagePath || pagePath->substr(0, pagePath->find('?')) != path || !oldest ||
        oldest->size() != 2)
      throw encryptionError("Invalid saved history page.");
    bool firstUnknown = false;
    if (bound) {
      const boost::json::value& oldestKey = page.at("first");
      Place place = bound->place(entryNumber(oldestKey), entryText(oldestKey));
      if (bound->known() && !pending.empty()) settle();
      if (full) break;
      if (place == Place::notOlder) continue;
      firstUnknown = place == Place::unknown;
    }

    std::string viewPath(*pagePath);
    SavedItem view = co_await savedView(std::move(viewPath), keys, false);
    boost::json::object pageObject = parsedObject(view.body);
    view.body = Bytes();
    std::vector<Copy> copies;
    bool anyUnknown = false;
    const boost::json::array* messages = nullptr;
    if (auto found = pageObject.find("messages"); found != pageObject.end())
      messages = json::asArray(found->value());
    if (messages && std::all_of(messages->begin(), messages->end(),
                                [](const auto& m) { return m.is_object(); })) {
      for (const boost::json::value& value : *messages) {
        const boost::json::object& message = value.get_object();
        auto transient = message.find("transient");
        if (transient != message.end() && json::asBool(transient->value()) == true) continue;
        auto id = message.find("id");
        auto created = message.find("created");
        if (id == message.end() || created == message.end()) continue;
        std::optional<std::string_view> idText = json::asString(id->value());
        std::optional<double> when = json::asNumber(created->value());
        if (!idText || !when) continue;
        Place place = bound ? bound->place(*when, *idText) : Place::older;
        if (place == Place::notOlder) continue;
        anyUnknown = anyUnknown || place == Place::unknown;
        copies.push_back(
            Copy{nfcOf(*idText), Counted{*when, std::string(*idText), message},
                 place == Place::unknown});
      }
    }
    if (!pending.empty() || firstUnknown || anyUnknown) {
      PendingPage kept{entryNumber(page.at("first")), std::string(entryText(page.at("first"))),
                       firstUnknown, std::move(copies), std::nullopt};
      if (!answer && !pendingDecidesTemplate)
        kept.answer = PageTemplate{std::move(pageObject), std::move(view)};
      pendingDecidesTemplate = pendingDecidesTemplate || !firstUnknown;
      pending.push_back(std::move(kept));
      if (bound->known()) settle();
    } else {
      if (!answer) answer = PageTemplate{std::move(pageObject), std::move(view)};
      for (Copy& copy : copies)
        stored.insert_or_assign(std::move(copy.nfc), std::move(copy.counted));
      full = stored.size() > static_cast<std::size_t>(limit);
    }
    if (full) break;
  }
  // The index ended before the cut cursor's id was read: its message was deleted or synced anew
  // since its page was answered, or lies on a page whose oldest entry is not older than it. What
  // could not be placed may be older or newer than that id, so all of it is shown, every page
  // kept aside counted: a message may come a second time, but none is lost.
  for (PendingPage& page : pending) {
    if (!answer && page.answer) answer = std::move(page.answer);
    for (Copy& copy : page.copies)
      stored.insert_or_assign(std::move(copy.nfc), std::move(copy.counted));
  }
  pending.clear();
  std::vector<std::pair<const std::string*, const Counted*>> ordered;  // (NFC id, copy)
  ordered.reserve(stored.size());
  for (const auto& [nfc, message] : stored) ordered.emplace_back(&nfc, &message);

  // 7. Nothing read: the conversation's own saved view is the template.
  if (!answer) {
    SavedItem view = co_await savedView(path, keys, false);
    boost::json::object object = parsedObject(view.body);
    view.body = Bytes();
    answer = PageTemplate{std::move(object), std::move(view)};
  }

  // 8 to 11. Oldest first; the newest `limit` of them; the cursor of the oldest one kept.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return entryPrecedes(a.second->created, *a.first, b.second->created, *b.first);
  });
  const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(limit), ordered.size());
  boost::json::array chosen;
  chosen.reserve(kept);
  for (std::size_t i = ordered.size() - kept; i < ordered.size(); ++i)
    chosen.emplace_back(ordered[i].second->message);
  boost::json::value nextBefore = nullptr;
  if (kept > 0) {
    const Counted& oldestKept = *ordered[ordered.size() - kept].second;
    nextBefore =
        boost::json::string(historyCursor(oldestKept.message.at("created"), oldestKept.id));
  }

  // 12.
  answer->object["messages"] = std::move(chosen);
  answer->object["hasMore"] = static_cast<std::int64_t>(ordered.size()) > limit;
  answer->object["nextBefore"] = std::move(nextBefore);
  std::string text = json::write(answer->object);
  answer->view.body = Bytes(text.begin(), text.end());
  co_return std::move(answer->view);
}

}  // namespace tamrel
