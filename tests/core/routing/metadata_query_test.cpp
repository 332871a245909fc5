/*
 * Checks the metadata-subscription query rules, first one item at a time and then over whole item
 * lists. Each table row gives a name, an optional value and the verdict isValidMetadataQueryItem
 * must return. isValidMetadataQuery must then accept an empty list and reject any list that holds
 * a failing or unknown item.
 */
#include "core/routing/metadata_query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamrel {
namespace {

// The rows pin the edges: since passes at 250 characters and fails at 251, wait passes at 25 and
// fails at 26, and names must match exactly, so "Wait" and "since " fail.
TEST(MetadataQuery, ItemTable) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool valid;
  };
  const std::string since250(250, 'a');
  const std::string since251(251, 'a');
  const Case cases[] = {
      {"since", std::nullopt, true},  // absent counts as empty
      {"since", "", true},
      {"since", "2026-12-14T10:00:00.5_Z", true},
      {"since", since250, true},
      {"since", since251, false},
      {"since", "a b", false},
      {"since", "a/b", false},
      {"since", "a+b", false},
      {"since", "é", false},
      {"wait", "0", true},
      {"wait", "25", true},
      {"wait", "+7", true},
      {"wait", "-0", true},
      {"wait", "007", true},
      {"wait", "26", false},
      {"wait", "-1", false},
      {"wait", "", false},
      {"wait", std::nullopt, false},
      {"wait", "+", false},
      {"wait", " 7", false},
      {"wait", "7 ", false},
      {"wait", "7.0", false},
      {"wait", "0x10", false},
      {"wait", "9223372036854775808", false},  // beyond the 64-bit range
      {"Wait", "1", false},
      {"since ", "", false},
      {"other", "1", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value.value_or("<none>"));
    EXPECT_EQ(isValidMetadataQueryItem({c.name, c.value}), c.valid);
  }
}

TEST(MetadataQuery, EveryItemMustPass) {
  EXPECT_TRUE(isValidMetadataQuery({}));
  std::vector<URLQueryItem> good = {{"since", "abc"}, {"wait", "10"}};
  EXPECT_TRUE(isValidMetadataQuery(good));
  // 30 is above the 25 the item table allows, so one bad item fails the list even when a good item
  // comes first.
  std::vector<URLQueryItem> bad = {{"since", "abc"}, {"wait", "30"}};
  EXPECT_FALSE(isValidMetadataQuery(bad));
  // wait=1 passes on its own, but limit is no accepted name, so the whole list fails.
  std::vector<URLQueryItem> unknown = {{"wait", "1"}, {"limit", "5"}};
  EXPECT_FALSE(isValidMetadataQuery(unknown));
}

}  // namespace
}  // namespace tamrel
