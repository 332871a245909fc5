// Strict accessors: a value yields only what its own kind holds.

#include <cmath>
#include <limits>

#include "platform/json/json.hpp"

namespace tamrel::json {

std::optional<std::int64_t> asInt64(const boost::json::value& value) noexcept {
  switch (value.kind()) {
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      // A uint64 above INT64_MAX, such as 2^63, has no int64 form.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // [-2^63, 2^63): both bounds are exact doubles; NaN fails both comparisons.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      // This rejects fractional values such as 1.5; 1e19 has already failed the range test above.
      if (std::trunc(d) != d) return std::nullopt;
      // Exact here, because d is integral and lies inside the int64 range.
      return static_cast<std::int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<double> asNumber(const boost::json::value& value) noexcept {
  switch (value.kind()) {
    // An int64 beyond 2^53 rounds to the nearest double.
    case boost::json::kind::int64: return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // Parsed values are never non-finite, but values built in code can be.
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    default: return std::nullopt;
  }
}

std::optional<bool> asBool(const boost::json::value& value) noexcept {
  // if_bool matches only the bool kind, so the number 1 yields nothing.
  if (const bool* b = value.if_bool()) return *b;
  return std::nullopt;
}

std::optional<std::string_view> asString(const boost::json::value& value) noexcept {
  // The view points into value's storage and becomes invalid once value is changed or destroyed.
  if (const auto* s = value.if_string()) return std::string_view(*s);
  return std::nullopt;
}

const boost::json::object* asObject(const boost::json::value& value) noexcept {
  return value.if_object();
}

const boost::json::array* asArray(const boost::json::value& value) noexcept {
  return value.if_array();
}

std::optional<std::map<std::string, std::string>> asStringObject(
    const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  std::map<std::string, std::string> result;
  for (const auto& kv : *object) {
    const auto* s = kv.value().if_string();
    // A single member that is not a string makes the whole object fail; no partial map is
    // returned.
    if (!s) return std::nullopt;
    result.emplace(std::string(kv.key()), std::string(*s));
  }
  return result;
}

}  // namespace tamrel::json
