#pragma once
// The main bundle's information dictionary: the stand-in for the property list that each
// deliverable carries. The host that starts a deliverable sets it once, before anything reads it;
// tests may set it again between cases. Values are JSON values standing in for property-list
// values (strings, numbers, Booleans, arrays, dictionaries).

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tamrel {

class BundleInfo {
 public:
  BundleInfo() = delete;

  // Replaces the main bundle's information dictionary.
  static void setMain(boost::json::object info);
  // The value under `key` in the main bundle's information dictionary, or none when the key is
  // missing (or nothing was set).
  static std::optional<boost::json::value> mainValue(std::string_view key);
  // A number that changes whenever setMain replaces the dictionary: what a reader derived from
  // its values holds while this reads the same as when the values were read.
  static std::uint64_t mainVersion();
};

}  // namespace tamrel
