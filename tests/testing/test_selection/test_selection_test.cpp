/*
 * Checks the test-selection helpers case by case. It covers the pattern matcher against
 * GoogleTest's '*' and '?' rules, and file matching on whole path components. It also covers the
 * filters that selectionFilter builds from registered tests, wanted files and a given filter,
 * including its error for a wanted file with no tests.
 */
#include "tests/test_selection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tamrel::testing {
namespace {

TEST(TestSelection, PatternsFollowGoogleTestsLanguage) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // "a*b" against "abab" needs the matcher to move past its first match of 'b'; "**" against ""
  // needs trailing stars to match nothing.
  const Case cases[] = {
      {"*", "Clock.Now", true},
      {"Clock.*", "Clock.Now", true},
      {"Clock.*", "ClockTwo.Now", false},
      {"?lock.Now", "Clock.Now", true},
      {"?lock.Now", "lock.Now", false},
      {"*Now*", "Clock.NowAdvances", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyb", false},
      {"a*b", "abab", true},
      {"Clock.Now", "Clock.Now2", false},
      {"Clock.Now", "Clock.No", false},
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesTestPattern(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

TEST(TestSelection, RecordedFilesMatchOnWholePathComponents) {
  const std::string wanted = "tests/platform/clock/clock_test.cpp";
  EXPECT_TRUE(isTestFile("tests/platform/clock/clock_test.cpp", wanted));
  EXPECT_TRUE(isTestFile("/work/main/tests/platform/clock/clock_test.cpp", wanted));
  EXPECT_TRUE(isTestFile("../../tests/platform/clock/clock_test.cpp", wanted));
  EXPECT_FALSE(isTestFile("/work/main/mytests/platform/clock/clock_test.cpp", wanted));
  // A wanted path must start at a component boundary, so a bare file name does not match a longer
  // name ending with it.
  EXPECT_FALSE(isTestFile("tests/platform/clock/other_clock_test.cpp", "clock_test.cpp"));
  // The wanted path must also end the recorded one; a longer suffix such as ".in" fails.
  EXPECT_FALSE(isTestFile("tests/platform/clock/clock_test.cpp.in", wanted));
}

TEST(TestSelection, FilterKeepsTheFilesTestsThatTheGivenFilterSelects) {
  const std::string clock = "tests/p/clock_test.cpp";
  const std::string json = "tests/p/json_test.cpp";
  // Recorded paths mix bare and '/src/'-prefixed forms, so each file's tests must be found both
  // ways.
  const std::vector<RegisteredTest> tests = {
      {"Clock", "Now", "/src/" + clock},   {"Clock", "Sleep", clock},
      {"Json", "Parse", json},             {"Json", "Write", "/src/" + json},
      {"Mixed", "FromClock", clock},       {"Mixed", "FromJson", json},
  };
  struct Case {
    std::vector<std::string> files;
    const char* given;
    const char* filter;
  };
  // With clock alone, Clock keeps both tests and becomes "Clock.*". Mixed has FromJson outside the
  // file, so only Mixed.FromClock is named. With both files Mixed is whole too. In the sixth case
  // "*Now" drops Clock.Now, and the "Json.*" negative removes nothing from clock.
  const Case cases[] = {
      {{clock}, "*", "Clock.*:Mixed.FromClock"},
      {{clock}, "", "Clock.*:Mixed.FromClock"},
      {{json, clock}, "*", "Clock.*:Json.*:Mixed.*"},
      {{clock}, "*Sleep*:Json.*", "Clock.Sleep"},
      {{clock}, "-Clock.Now", "Clock.Sleep:Mixed.FromClock"},
      {{clock}, "Clock.*:Mixed.*-*Now:Json.*", "Clock.Sleep:Mixed.FromClock"},
      {{clock}, "Json.*", "-*"},
      {{json}, "Mixed.*-Mixed.FromJson", "-*"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto filter = selectionFilter(tests, c.files, c.given, error);
    ASSERT_TRUE(filter) << error;
    EXPECT_EQ(*filter, c.filter) << "files " << c.files.front() << ", given \"" << c.given << '"';
    EXPECT_EQ(error, "");
  }
}

TEST(TestSelection, AFileWithoutTestsIsAnError) {
  const std::vector<RegisteredTest> tests = {{"Clock", "Now", "tests/p/clock_test.cpp"}};
  std::string error;
  EXPECT_EQ(selectionFilter(tests, {"tests/p/clock_test.cpp", "tests/p/clok_test.cpp"}, "*", error),
            std::nullopt);
  EXPECT_EQ(error, "this program has no tests from tests/p/clok_test.cpp");
  // A filter that selects none of the file's tests is not an error.
  error.clear();
  // Selecting none of a present file's tests yields "-*" with no error.
  EXPECT_EQ(selectionFilter(tests, {"tests/p/clock_test.cpp"}, "Other.*", error), "-*");
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tamrel::testing
