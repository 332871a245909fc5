#pragma once
// The pieces the standard-route decision (DirectWorkspaceTransport::allowsStandardRoute) is built
// from, several of which admission, the routing authority and the private workspace use too:
// the built-in table of account-level routes and its matcher, the creation-body filter, the
// shared-project action check, the identifiers a creation will get, and two helpers of the
// private workspace. None of them fails: a malformed body yields nothing or false.
//
// Lengths given in characters count Unicode code points.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/net/url.hpp"

namespace tamrel {

// A route table as the decision reads it: each of its maps of ids ("contexts", "shared",
// "projects", "projectParents") is taken, the first time it is asked for, as an object whose
// values are all strings, or else as no map at all. Later lookups of an id then cost the same
// whatever the map's length, where checking the whole map again at every lookup made a decision
// cost as much as the table is long. It refers to `routes`, which must outlive it unchanged.
class RouteTableView {
 public:
  explicit RouteTableView(const boost::json::object& routes) : routes_(routes) {}
  RouteTableView(const RouteTableView&) = delete;
  RouteTableView& operator=(const RouteTableView&) = delete;

  const boost::json::object& object() const noexcept { return routes_; }
  // routes[key] for one of the four map keys, when it is an object of strings; null otherwise.
  const boost::json::object* stringMap(std::string_view key) const;

 private:
  const boost::json::object& routes_;
  // One entry per map key, in the order above; empty until first asked for.
  mutable std::optional<const boost::json::object*> maps_[4];
};

// The built-in allowed-route table: a compact JSON array of {"methods", "pattern", "query"}
// entries, in the order they are tried. "pattern" is a regular expression over the whole route
// path; "query" lists the query-item names the route may carry.
extern const std::string_view allowedRouteTable;

// One entry of allowedRouteTable, compiled. An entry whose shape is wrong or whose pattern does
// not compile never matches.
struct AllowedRoute;

// True when the route (path and query, no fragment) matches an entry of allowedRouteTable for
// `method`. The table is parsed and its patterns compiled on the first call, once per process.
bool allowedRouteTableAllows(std::string_view route, std::string_view method);

// True when `entry` lists `method`, its pattern matches all of `path`, and every query item is
// one it lists with a decoded value of at most 500 characters.
bool routeEntryMatches(const AllowedRoute& entry, std::string_view method, std::string_view path,
                       const std::vector<URLQueryItem>& query);

// True when `project` is standard in routes["projects"] and so is the shared project that
// routes["projectParents"] names for it, if any (one level only).
bool isStandardProject(std::string_view project, const RouteTableView& routes);

// The filtered body of a standard creation of a conversation ("contexts") or shared project
// ("shared-projects"), or nothing when the route table does not allow standard creation or the
// body is not one.
std::optional<boost::json::object> standardCreationBody(std::string_view route,
                                                        std::span<const std::uint8_t> body,
                                                        const boost::json::object& routes);
std::optional<boost::json::object> standardCreationBody(std::string_view route,
                                                        std::span<const std::uint8_t> body,
                                                        const RouteTableView& routes);

// The parsed body of a shared-project action ("availability-activity", "friend", "respond",
// "cancel-invite", "disconnect") with exactly that action's keys and well-formed values.
std::optional<boost::json::object> sharedProjectActionBody(std::span<const std::uint8_t> body);

// True when `invitation` is end-to-end encrypted and has the action's "id" (both absent count as
// equal).
bool isPrivateInvitation(const boost::json::object& invitation, const boost::json::object& action);

// The Discord bodies: PUT delivery/preferences (delivery true) and POST connections/discord.
bool isValidDiscordBody(std::span<const std::uint8_t> body, bool delivery);

// Six characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" from the SHA-256 of `a` followed by `b`:
// the code of a conversation created under that account and request.
std::string conversationCode(std::string_view a, std::string_view b);

// The first 32 hex digits of SHA-256("design:" + account + ":" + conversation code).
std::string designIdentity(std::string_view account, std::string_view code);

// The UTF-8 bytes of `text` with unreserved characters kept, the space as "+", and every other
// byte as "%" and two upper-case hex digits.
std::string percentEncoded(std::string_view text);

// True when some object of `array` has a string "id" equal to `id`.
bool containsID(std::string_view id, const boost::json::array& array);

// The number of Unicode code points of UTF-8 `text` (bytes that do not continue a sequence).
std::size_t characterCount(std::string_view text) noexcept;

// `route` split at "/", empty pieces kept (a query stays in the last piece).
std::vector<std::string_view> routePieces(std::string_view route);

}  // namespace tamrel
