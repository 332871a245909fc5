/*
 * Builds the GoogleTest filter that a CTest entry hands its program. selectionFilter splits the
 * given filter into positive and negative pattern lists with splitAt. It checks each registered
 * test against the wanted files with isTestFile, and against both lists with matchesAny, which
 * calls matchesTestPattern. It then joins the tests that pass into one ':'-separated filter, suite
 * by suite in registration order, writing 'Suite.*' for a suite whose every test passed.
 */
#include "tests/test_selection.hpp"

#include <cstddef>
#include <map>

namespace tamrel::testing {
namespace {

// Always yields at least one part: an empty text gives one empty string, and a trailing separator
// gives a final empty part, so "a:b:" gives "a", "b" and "".
std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    const auto end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool matchesAny(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& pattern : patterns) {
    if (matchesTestPattern(pattern, name)) return true;
  }
  return false;
}

}  // namespace

bool matchesTestPattern(std::string_view pattern, std::string_view name) {
  // Greedy matching that backtracks to the last '*': linear in practice, no recursion.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a '*', that star takes one more character and the rest of the pattern
      // is retried. For "a*b" against "abab", 'b' first matches at index 1 but leaves "ab"
      // unmatched, so the star grows until the last 'b' ends both.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so "**" matches "" and "Clock.*" matches "Clock.".
  return p == pattern.size();
}

bool isTestFile(std::string_view recorded, std::string_view wanted) {
  if (recorded == wanted) return true;
  // Otherwise the recorded path must end with wanted right after a '/'. The size check keeps that
  // index in range. So "/work/main/tests/x.cpp" is "tests/x.cpp", but "/work/main/mytests/x.cpp"
  // is not.
  return recorded.size() > wanted.size() && recorded.ends_with(wanted) &&
         recorded[recorded.size() - wanted.size() - 1] == '/';
}

std::optional<std::string> selectionFilter(const std::vector<RegisteredTest>& tests,
                                           const std::vector<std::string>& files,
                                           std::string_view given, std::string& error) {
  // Only the first '-' divides the lists; any later '-' stays inside a negative pattern.
  const auto dash = given.find('-');
  auto positive = splitAt(given.substr(0, dash), ':');
  // An empty positive part, as in "" or "-Clock.Now", selects every test.
  if (positive.size() == 1 && positive.front().empty()) positive = {"*"};
  const auto negative =
      dash == std::string_view::npos ? std::vector<std::string>{} : splitAt(given.substr(dash + 1), ':');

  // Counted per wanted file, so a file that no registered test came from can be reported after the
  // scan; a test matching several files counts for each.
  std::vector<int> testsInFile(files.size(), 0);
  // Per suite, in registration order: the selected names, and whether every test was selected.
  std::vector<std::string> suites;
  std::map<std::string, std::pair<std::vector<std::string>, bool>> bySuite;
  for (const auto& test : tests) {
    bool ofFiles = false;
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (isTestFile(test.file, files[k])) {
        ++testsInFile[k];
        ofFiles = true;
      }
    }
    const std::string name = test.suite + "." + test.name;
    // try_emplace keeps a suite's first entry and its place in suites. The flag starts true and
    // any test not selected clears it, so a suite with a test outside files is listed name by
    // name.
    auto [entry, added] = bySuite.try_emplace(test.suite, std::vector<std::string>{}, true);
    if (added) suites.push_back(test.suite);
    if (ofFiles && matchesAny(positive, name) && !matchesAny(negative, name)) {
      entry->second.first.push_back(name);
    } else {
      entry->second.second = false;
    }
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (testsInFile[k] == 0) {
      error = "this program has no tests from " + files[k];
      return std::nullopt;
    }
  }

  std::string filter;
  const auto add = [&filter](const std::string& pattern) {
    if (!filter.empty()) filter += ':';
    filter += pattern;
  };
  for (const auto& suite : suites) {
    const auto& [names, whole] = bySuite.at(suite);
    if (whole) {
      add(suite + ".*");
    } else {
      for (const auto& name : names) add(name);
    }
  }
  // An empty filter would select everything by the rule applied to the given filter above, so "-*"
  // stands for no test selected.
  return filter.empty() ? std::string("-*") : filter;
}

}  // namespace tamrel::testing
