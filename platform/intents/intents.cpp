/*
 * Finds an intent's parameters by name and turns its description into the JSON object that hosts
 * read, mapping each control style to its name.
 */
#include "platform/intents/intents.hpp"

#include <boost/json/array.hpp>

namespace tamrel::intents {

namespace {

std::string_view styleName(ControlStyle style) {
  switch (style) {
    case ControlStyle::automatic:
      return "automatic";
    case ControlStyle::field:
      return "field";
    case ControlStyle::stepper:
      return "stepper";
    case ControlStyle::slider:
      return "slider";
  }
  // A value outside the four enumerators is written as "automatic".
  return "automatic";
}

}  // namespace

const ParameterDescription* IntentDescription::parameter(std::string_view name) const {
  // A linear search; when names repeat, the first match wins.
  for (const auto& p : parameters)
    if (p.name == name) return &p;
  return nullptr;
}

boost::json::object IntentDescription::toJSON() const {
  boost::json::array list;
  for (const auto& p : parameters) {
    boost::json::object item{{"name", p.name},          {"title", p.title},
                             {"type", p.valueType},     {"optional", p.isOptional},
                             {"options", p.hasOptions}, {"control", styleName(p.controlStyle)}};
    // The "default" and "range" keys are left out when unset, rather than written as null.
    if (p.defaultValue) item["default"] = *p.defaultValue;
    // Written as a two-element array [low, high].
    if (p.range) item["range"] = boost::json::array{p.range->first, p.range->second};
    list.push_back(std::move(item));
  }
  return {{"type", type},
          {"title", title},
          {"discoverable", isDiscoverable},
          {"openAppWhenRun", openAppWhenRun},
          {"parameters", std::move(list)}};
}

}  // namespace tamrel::intents
