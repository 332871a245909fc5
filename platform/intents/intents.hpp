#pragma once
// App intents as the system sees them: an intent's description (title, whether it is offered in
// the system's lists, its parameters with titles, defaults and choices), app enums and app
// entities with their display representations, entity queries, and the empty result.
//
// An intent type declares `static const IntentDescription& description();` and a `perform()`
// coroutine. An app enum declares `typeDisplayName`, `allCases()`, `rawValue()`,
// `fromRawValue()` and `displayRepresentation()`; an app entity `typeDisplayName`, `id` and
// `displayRepresentation()`, and names its query type as `Query`. An entity query offers
// `suggestedEntities()` and `entities(identifiers)`; choices come from the suggested entities.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tamrel::intents {

// How a value is shown in the system's pickers.
struct DisplayRepresentation {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> image;  // a symbol name
  bool operator==(const DisplayRepresentation&) const = default;
};

// The input control of an integer parameter.
enum class ControlStyle { automatic, field, stepper, slider };

struct ParameterDescription {
  std::string name{};       // the parameter's key in the intent's parameters
  std::string title{};      // shown beside the control
  std::string valueType{};  // "String", "Integer", "Boolean", or the app enum's or entity's type
  bool isOptional = false;
  // The value a new intent holds, in its JSON form; none when the parameter has no default.
  std::optional<boost::json::value> defaultValue{};
  // True when the choices come from the value type: an app enum's cases or an entity query.
  bool hasOptions = false;
  ControlStyle controlStyle = ControlStyle::automatic;
  std::optional<std::pair<std::int64_t, std::int64_t>> range{};  // inclusive bounds, when set
};

struct IntentDescription {
  std::string type{};  // the intent's type name, as in ui::IntentCall
  std::string title{};
  // False for an intent that only runs from a widget or activity button: it is not offered in
  // the system's intent lists.
  bool isDiscoverable = true;
  // Whether running the intent brings the app forward.
  bool openAppWhenRun = false;
  std::vector<ParameterDescription> parameters{};

  const ParameterDescription* parameter(std::string_view name) const;
  // The description as JSON, for hosts that list what a widget can be configured with.
  boost::json::object toJSON() const;
};

// What an intent's perform answers when it has no value and no dialog.
struct IntentResult {
  bool operator==(const IntentResult&) const = default;
};

template <class E>
concept AppEnum = requires(const E e, std::string_view raw) {
  { E::typeDisplayName } -> std::convertible_to<std::string_view>;
  {E::allCases()};
  { e.rawValue() } -> std::convertible_to<std::string_view>;
  { E::fromRawValue(raw) } -> std::same_as<std::optional<E>>;
  { e.displayRepresentation() } -> std::same_as<DisplayRepresentation>;
};

template <class T>
concept AppEntity = requires(const T t) {
  { T::typeDisplayName } -> std::convertible_to<std::string_view>;
  { t.id } -> std::convertible_to<std::string>;
  { t.displayRepresentation() } -> std::same_as<DisplayRepresentation>;
  typename T::Query;
};

template <class Q, class Entity>
concept EntityQuery = requires(const Q q, std::vector<std::string> identifiers) {
  { q.suggestedEntities() } -> std::same_as<boost::asio::awaitable<std::vector<Entity>>>;
  { q.entities(identifiers) } -> std::same_as<boost::asio::awaitable<std::vector<Entity>>>;
};

// The choices of an app enum parameter, in case order.
template <AppEnum E>
std::vector<DisplayRepresentation> caseDisplayRepresentations() {
  std::vector<DisplayRepresentation> out;
  for (const E& value : E::allCases()) out.push_back(value.displayRepresentation());
  return out;
}

}  // namespace tamrel::intents
