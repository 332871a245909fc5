// The main of every test program. Each area of tests/ is one program; a CTest entry runs the
// tests of some of its files, named with --tamrel_test_files=tests/a/b_test.cpp,... (paths from
// the repository root), together with any --gtest_filter given. Without that option the program
// runs all its tests. A run in which some tests skipped themselves (GTEST_SKIP: no network
// namespace, not root) and none failed exits with 77, which CTest reports as a skip rather than
// a pass.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_selection.hpp"

namespace {

constexpr std::string_view filesOption = "--tamrel_test_files=";

std::vector<tamrel::testing::RegisteredTest> registeredTests() {
  std::vector<tamrel::testing::RegisteredTest> tests;
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      tests.push_back({suite.name(), test.name(), test.file()});
    }
  }
  return tests;
}

}  // namespace

int main(int argc, char** argv) {
  // The files option is taken out before GoogleTest reads the rest; a death test's child, which
  // runs the program again with a filter naming its one test, then runs just that test.
  std::vector<std::string> files;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (i > 0 && argument.starts_with(filesOption)) {
      std::string_view list = argument.substr(filesOption.size());
      while (!list.empty()) {
        const auto comma = list.find(',');
        if (comma != 0) files.emplace_back(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;

  ::testing::InitGoogleTest(&argc, argv);
  if (!files.empty()) {
    std::string error;
    const auto filter = tamrel::testing::selectionFilter(registeredTests(), files,
                                                         GTEST_FLAG_GET(filter), error);
    if (!filter) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, *filter);
  }
  const int result = RUN_ALL_TESTS();
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0) {
    std::printf("%d of %d tests skipped\n", unit.skipped_test_count(), unit.test_to_run_count());
    return 77;
  }
  return result;
}
