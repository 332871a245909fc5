#pragma once
// Small readers of JSON request bodies and routing-state objects shared by the routing files.
// Each yields nothing when the value is absent or of another JSON type. Internal to core/routing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"

namespace tamrel::routing_json {

// The body as a JSON object; nothing when it does not parse or is not an object.
inline std::optional<boost::json::object> parseObject(std::span<const std::uint8_t> body) {
  try {
    boost::json::value value =
        json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (boost::json::object* object = value.if_object()) return std::move(*object);
  } catch (const Error&) {
  }
  return std::nullopt;
}

inline const boost::json::value* valueAt(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

inline std::optional<std::string_view> stringAt(const boost::json::object& object,
                                                std::string_view key) {
  const boost::json::value* value = valueAt(object, key);
  return value ? json::asString(*value) : std::nullopt;
}

inline const boost::json::object* objectAt(const boost::json::object& object,
                                           std::string_view key) {
  const boost::json::value* value = valueAt(object, key);
  return value ? json::asObject(*value) : nullptr;
}

// `text` is `min` to `max` characters, each one of `allowed`.
inline bool consistsOf(std::string_view text, std::size_t min, std::size_t max,
                       std::string_view allowed) {
  return text.size() >= min && text.size() <= max && text.find_first_not_of(allowed) == text.npos;
}

}  // namespace tamrel::routing_json
