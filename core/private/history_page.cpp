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
#include "platform/encoding/base64.hpp"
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

// "before": base64url of the JSON [finite number, string]; none without the item.
std::optional<boost::json::value> historyCursorOf(const std::vector<URLQueryItem>& items) {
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
  boost::json::value cursor =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const boost::json::array* pair = json::asArray(cursor);
  if (!pair || pair->size() != 2 || !json::asNumber((*pair)[0]) || !json::asString((*pair)[1]))
    throw encryptionError("Invalid history cursor.");
  return cursor;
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

// A stored message: counted when not transient, with a string "id" and a number "created".
struct Counted {
  double created;
  std::string id;
  boost::json::object message;
};

}  // namespace

bool historyEntryPrecedes(const boost::json::value& a, const boost::json::value& b) {
  return entryPrecedes(entryNumber(a), entryText(a), entryNumber(b), entryText(b));
}

std::string historyCursor(const boost::json::value& created, std::string_view id) {
  std::string text = cursorJSON(created, id);
  if (text.size() > largestCursorJSON) {
    // Cut the id at a character boundary to the longest prefix whose cursor fits; a proper
    // prefix sorts before the id, so the next page still holds only older messages.
    std::vector<std::size_t> boundaries;
    for (std::size_t i = 0; i < id.size(); ++i)
      if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) boundaries.push_back(i);
    std::size_t low = 0, high = boundaries.size();  // boundaries[low] always fits (it may be 0)
    while (low + 1 < high) {
      std::size_t middle = (low + high) / 2;
      if (cursorJSON(created, id.substr(0, boundaries[middle])).size() <= largestCursorJSON)
        low = middle;
      else
        high = middle;
    }
    text = cursorJSON(created, id.substr(0, boundaries.empty() ? 0 : boundaries[low]));
  }
  return base64URLEncode(text);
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
  const std::optional<boost::json::value> cursor = historyCursorOf(items);
  const double cursorCreated = cursor ? entryNumber(*cursor) : 0;
  const std::string cursorID = cursor ? std::string(entryText(*cursor)) : std::string();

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

  // 5, 6. Pages in index order until more than `limit` messages are held; a later page's copy
  // of a message replaces an earlier one.
  std::unordered_map<std::string, Counted> stored;
  std::optional<SavedItem> first;
  boost::json::object answer;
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
    if (cursor && !historyEntryPrecedes(page.at("first"), *cursor)) continue;

    std::string viewPath(*pagePath);
    SavedItem view = co_await savedView(std::move(viewPath), keys, false);
    boost::json::object pageObject = parsedObject(view.body);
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
        if (cursor && !entryPrecedes(*when, *idText, cursorCreated, cursorID)) continue;
        stored.insert_or_assign(std::string(*idText),
                                Counted{*when, std::string(*idText), message});
      }
    }
    if (!first) {
      answer = std::move(pageObject);
      view.body = Bytes();
      first = std::move(view);
    }
    if (static_cast<std::int64_t>(stored.size()) > limit) break;
  }

  // 7. Nothing read: the conversation's own saved view is the template.
  if (!first) {
    SavedItem view = co_await savedView(path, keys, false);
    answer = parsedObject(view.body);
    view.body = Bytes();
    first = std::move(view);
  }

  // 8 to 11. Oldest first; the newest `limit` of them; the cursor of the oldest one kept.
  std::vector<const Counted*> ordered;
  ordered.reserve(stored.size());
  for (const auto& [id, counted] : stored) ordered.push_back(&counted);
  std::sort(ordered.begin(), ordered.end(), [](const Counted* a, const Counted* b) {
    return entryPrecedes(a->created, a->id, b->created, b->id);
  });
  const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(limit), ordered.size());
  std::size_t start = ordered.size() - kept;
  // A cursor carries at most 240 characters. When the oldest message's id is too long for an
  // exact cursor, the page begins at the oldest kept message whose cursor is exact and leaves
  // the older ones to the next page, so that none is skipped; only when no kept message has
  // such an id does the cursor carry a cut id (see historyCursor).
  bool leftForNext = false;
  auto exact = [](const Counted* c) {
    return cursorJSON(c->message.at("created"), c->id).size() <= largestCursorJSON;
  };
  if (kept > 0 && !exact(ordered[start])) {
    for (std::size_t later = start + 1; later < ordered.size(); ++later) {
      if (exact(ordered[later])) {
        start = later;
        leftForNext = true;
        break;
      }
    }
  }
  boost::json::array chosen;
  chosen.reserve(ordered.size() - start);
  for (std::size_t i = start; i < ordered.size(); ++i) chosen.emplace_back(ordered[i]->message);
  boost::json::value nextBefore = nullptr;
  if (kept > 0) {
    const Counted& oldestKept = *ordered[start];
    nextBefore =
        boost::json::string(historyCursor(oldestKept.message.at("created"), oldestKept.id));
  }

  // 12.
  answer["messages"] = std::move(chosen);
  answer["hasMore"] = static_cast<std::int64_t>(stored.size()) > limit || leftForNext;
  answer["nextBefore"] = std::move(nextBefore);
  std::string text = json::write(answer);
  first->body = Bytes(text.begin(), text.end());
  co_return std::move(*first);
}

}  // namespace tamrel
