// The standard-route decision over any route, method and body, against one route table.
//   - The built-in table's matcher agrees with a reading of its own (the table parsed as plain
//     JSON, its patterns compiled by another regular-expression engine) on every route written
//     only with unreserved characters, "/", "?", "&", "=" and escapes in the query.
//   - Escaping characters that need no escape, or resolving such escapes, never changes what the
//     table allows, and never lets a route through that its plain spelling does not get through:
//     the service reads both the same way.
//   - Nothing is allowed for a table of another device.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encrypted_credentials.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using tamrel::fuzz::Input;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- A reading of the built-in table of its own ---

struct Entry {
  std::vector<std::string> methods;
  std::regex pattern;
  std::vector<std::string> query;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> list;
    const boost::json::value parsed = boost::json::parse(tamrel::allowedRouteTable);
    for (const boost::json::value& item : parsed.as_array()) {
      const boost::json::object& object = item.as_object();
      Entry entry;
      for (const auto& m : object.at("methods").as_array())
        entry.methods.emplace_back(m.as_string());
      for (const auto& q : object.at("query").as_array()) entry.query.emplace_back(q.as_string());
      entry.pattern = std::regex("^(?:" + std::string(object.at("pattern").as_string()) + ")$",
                                 std::regex::ECMAScript | std::regex::nosubs);
      list.push_back(std::move(entry));
    }
    return list;
  }();
  return table;
}

bool listed(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& member : list)
    if (member == item) return true;
  return false;
}

std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The table's answer for a route of unreserved characters and "/" before an optional "?", and
// unreserved characters, "&", "=" and escapes after it; none for any other route.
std::optional<bool> tableAnswer(std::string_view route, std::string_view method) {
  const std::size_t question = route.find('?');
  const std::string_view path = route.substr(0, question);
  for (char c : path)
    if (!isUnreserved(static_cast<unsigned char>(c)) && c != '/') return std::nullopt;
  struct Item {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Item> items;
  if (question != route.npos) {
    const std::string_view query = route.substr(question + 1);
    for (char c : query)
      if (!isUnreserved(static_cast<unsigned char>(c)) && c != '&' && c != '=' && c != '%')
        return std::nullopt;
    if (!decoded(query)) return std::nullopt;
    for (std::size_t start = 0; !query.empty();) {
      const std::size_t end = query.find('&', start);
      const std::string_view piece = query.substr(start, end == query.npos ? end : end - start);
      const std::size_t equals = piece.find('=');
      Item item{*decoded(piece.substr(0, equals)), std::nullopt};
      if (equals != piece.npos) item.value = *decoded(piece.substr(equals + 1));
      items.push_back(std::move(item));
      if (end == query.npos) break;
      start = end + 1;
    }
  }
  if (path.find("..") != path.npos) return false;
  if (method != "GET" && !items.empty()) return false;
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (items[i].name == items[j].name) return false;
  for (const Entry& entry : entries()) {
    if (!listed(entry.methods, method)) continue;
    const std::string text(path);
    if (!std::regex_search(text, entry.pattern)) continue;
    bool fits = true;
    for (const Item& item : items)
      fits =
          fits && listed(entry.query, item.name) && (!item.value || codePoints(*item.value) <= 500);
    if (fits) return true;
  }
  return false;
}

// --- Spellings of the same route ---

// `route` with some of its unreserved characters (outside escapes) escaped, as `choices` picks.
std::string escapedMore(std::string_view route, Input& choices) {
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char lower[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < route.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(route[i]);
    if (c == '%') {
      // An escape is copied whole so that the new one cannot swallow its digits.
      out += route.substr(i, 3);
      i += 2;
      continue;
    }
    const std::uint8_t choice = choices.byte();
    if (!isUnreserved(c) || (choice & 1) == 0) {
      out += static_cast<char>(c);
      continue;
    }
    const char* digits = (choice & 2) ? lower : upper;
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// `route` with every escape of an unreserved character resolved; none when a "%" does not begin
// an escape (resolving the next one could make it begin one).
std::optional<std::string> escapesResolved(std::string_view route) {
  std::string out;
  for (std::size_t i = 0; i < route.size(); ++i) {
    if (route[i] != '%') {
      out += route[i];
      continue;
    }
    if (i + 2 >= route.size() || hexValue(route[i + 1]) < 0 || hexValue(route[i + 2]) < 0)
      return std::nullopt;
    const auto c = static_cast<unsigned char>(hexValue(route[i + 1]) * 16 + hexValue(route[i + 2]));
    if (isUnreserved(c))
      out += static_cast<char>(c);
    else
      out += route.substr(i, 3);
    i += 2;
  }
  return out;
}

// --- The connection and its route table ---

tamrel::EncryptedCredentials keysOf(std::string device) {
  tamrel::EncryptedCredentials keys;
  keys.version = 1;
  keys.device = std::move(device);
  keys.accountID = "account-7";
  return keys;
}

const boost::json::object& routeTable() {
  static const boost::json::object routes = boost::json::parse(R"({
    "version": 1, "owner": "account-7", "device": "0123456789abcdef0123456789abcdef",
    "contexts": {"ABC123": "standard", "E2E123": "e2ee"},
    "shared": {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": "standard",
               "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee": "e2ee"},
    "projects": {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": "standard",
                 "ffffffffffffffffffffffffffffffff": "e2ee",
                 "cccccccccccccccccccccccccccccccc": "standard",
                 "native-dddddddddddddddddddddddddddddddd": "standard"},
    "projectParents": {"cccccccccccccccccccccccccccccccc": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
    "catalogues": 1, "projectCatalogues": 1, "creation": 1})")
                                                .as_object();
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrel;
  static const EncryptedCredentials keys = keysOf("0123456789abcdef0123456789abcdef");
  static const EncryptedCredentials otherDevice = keysOf("fedcba9876543210fedcba9876543210");
  constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};

  Input in(data, size);
  const std::uint8_t pick = in.byte();
  const std::string method(pick < std::size(methods) ? methods[pick] : fuzz::text(in.shortPiece()));
  const std::string route(fuzz::text(in.bytes(in.u16() % 2048)));
  const std::span<const std::uint8_t> body = in.shortPiece();

  const auto allows = [&](std::string_view r) {
    return DirectWorkspaceTransport::allowsStandardRoute(r, method, body, keys, routeTable());
  };
  const bool allowed = allows(route);
  const bool tableAllows = allowedRouteTableAllows(route, method);
  if (tableAllows) FUZZ_CHECK(allowed);
  if (const std::optional<bool> expected = tableAnswer(route, method))
    FUZZ_CHECK(tableAllows == *expected);
  FUZZ_CHECK(!DirectWorkspaceTransport::allowsStandardRoute(route, method, body, otherDevice,
                                                            routeTable()));

  // Other spellings, where they differ from the route as given.
  const std::optional<std::string> plain = escapesResolved(route);
  if (plain && *plain != route) {
    if (route.substr(0, route.find('?')).find('%') == std::string::npos)
      FUZZ_CHECK(allowedRouteTableAllows(*plain, method) == tableAllows);
    if (allowed) FUZZ_CHECK(allows(*plain));
  }
  if (plain) {
    const std::string escaped = escapedMore(route, in);
    if (escaped != route && allows(escaped)) FUZZ_CHECK(allowed);
  }
  return 0;
}
