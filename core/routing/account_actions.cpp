// Account-provider actions: the app names what it wants done with an outside provider's
// connection ("gmail-start", "connect", ...); the service takes a verb and the verb's fields
// apart, at connections/<provider>/account, the only form the standard route accepts.

#include "core/routing/account_actions.hpp"

#include <algorithm>
#include <map>

#include <boost/json/object.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/json_fields.hpp"
#include "core/routing/standard_route_rules.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

using routing_json::parseObject;
using Verbs = std::map<std::string_view, std::string_view>;

// App action -> service verb, for e-mail accounts and for the token and OAuth providers.
const Verbs emailVerbs = {
    {"gmail-start", "start"},
    {"gmail-complete", "complete"},
    {"gmail-cancel", "cancel"},
    {"disconnect", "disconnect"},
    {"connect", "connect-imap"},
    {"icloud-connect", "connect-icloud"},
    {"icloud-sending", "icloud-sending"},
    {"connect_sending", "connect-sending"},
    {"disconnect_sending", "disconnect-sending"},
};
// Non-email providers use these verbs, where "connect" maps to "connect-token";
// connectionAccountRequest later refuses that verb for every provider except figma and roblox.
const Verbs providerVerbs = {
    {"oauth-start", "start"},     {"oauth-complete", "complete"}, {"oauth-cancel", "cancel"},
    {"disconnect", "disconnect"}, {"connect", "connect-token"},
};

constexpr std::string_view routeHead = "connections/";

// A linear scan of the verb's allowed field list, so a name listed twice still matches.
bool isListed(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

}  // namespace

bool isValidAccountField(std::string_view name, const boost::json::value& value,
                         const std::vector<std::string>& fields) {
  // A name missing from the verb's list fails whatever its value, so the type checks below apply
  // only to fields the verb accepts.
  if (!isListed(fields, name)) return false;
  if (name == "read" || name == "send" || name == "allowChanges" ||
      name == "confirmGoogleRevocation")
    return json::asBool(value).has_value();
  // The port must be a number equal to 465 or 587, so a port of 993 fails.
  if (name == "port") {
    std::optional<double> port = json::asNumber(value);
    return port && (*port == 465 || *port == 587);
  }
  std::optional<std::string_view> text = json::asString(value);
  return text && characterCount(*text) <= 4'096;
}

bool DirectWorkspaceTransport::validateAccountAction(std::span<const std::uint8_t> body) {
  std::optional<boost::json::object> object = parseObject(body);
  // The object must hold exactly "action" and "body", so any third key fails even when both of
  // those are well formed.
  if (!object || object->size() != 2) return false;
  auto action = object->find("action");
  auto fields = object->find("body");
  if (action == object->end() || fields == object->end() || !action->value().is_string() ||
      !fields->value().is_object())
    return false;
  // accountFields is looked up by the service verb, not the app's action name, and gives the field
  // names that verb accepts.
  auto verb = accountFields().find(std::string(action->value().get_string()));
  if (verb == accountFields().end()) return false;
  for (const auto& field : fields->value().get_object())
    if (!isValidAccountField(field.key(), field.value(), verb->second)) return false;
  return true;
}

std::optional<std::pair<std::string, Bytes>> DirectWorkspaceTransport::connectionAccountRequest(
    std::string_view route, std::string_view method, std::span<const std::uint8_t> body) {
  // Only a POST to "connections/<provider>" gets rewritten; a route with a query or a deeper path
  // leaves a provider text that matches none of the five names.
  if (method != "POST" || !route.starts_with(routeHead)) return std::nullopt;
  std::string_view provider = route.substr(routeHead.size());
  if (provider != "email" && provider != "figma" && provider != "roblox" && provider != "youtube" &&
      provider != "twitch")
    return std::nullopt;

  std::optional<boost::json::object> object = parseObject(body);
  if (!object) return std::nullopt;
  auto action = object->find("action");
  if (action == object->end() || !action->value().is_string()) return std::nullopt;

  // The same app action can map differently: "connect" becomes "connect-imap" for email and
  // "connect-token" for figma.
  const Verbs& verbs = provider == "email" ? emailVerbs : providerVerbs;
  auto verb = verbs.find(std::string_view(action->value().get_string()));
  if (verb == verbs.end()) return std::nullopt;
  auto allowed = accountFields().find(std::string(verb->second));
  if (allowed == accountFields().end()) return std::nullopt;
  // Only the field names are checked here; their values are checked by the validation of the
  // rewritten body below.
  for (const auto& field : *object)
    if (field.key() != "action" && !isListed(allowed->second, field.key())) return std::nullopt;
  // Only these two providers connect with a personal token.
  if (verb->second == "connect-token" && provider != "figma" && provider != "roblox")
    return std::nullopt;

  object->erase("action");
  // For example, an email body {"action":"connect","host":"h"} becomes
  // {"action":"connect-imap","body":{"host":"h"}}.
  boost::json::object rewritten{{"action", verb->second}, {"body", std::move(*object)}};
  std::string text = json::write(rewritten);
  Bytes newBody(text.begin(), text.end());
  // A field with a wrong type or an over-long value fails here and yields nothing, so performData
  // keeps the request's original route and body.
  if (!validateAccountAction(newBody)) return std::nullopt;
  return std::pair{std::string(route) + "/account", std::move(newBody)};
}

}  // namespace tamrel
