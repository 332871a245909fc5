#pragma once
// Which tests of a test program a CTest entry runs. Each area of tests/ is one program, and each
// CTest entry names the files whose tests it runs (see tests/test_main.cpp); the selection is
// handed to GoogleTest as its filter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::testing {

// One registered test: its suite, its name and the file it was defined in, as recorded at
// registration (a path from the repository root in batched units, otherwise the path the
// compiler was given).
struct RegisteredTest {
  std::string suite;
  std::string name;
  std::string file;
};

// GoogleTest's pattern language: '*' matches any run of characters, '?' any one.
bool matchesTestPattern(std::string_view pattern, std::string_view name);

// Whether a recorded file is `wanted`, a path from the repository root.
bool isTestFile(std::string_view recorded, std::string_view wanted);

// The filter that runs the tests of `tests` defined in `files` and selected by the filter given
// on the command line (`given`, GoogleTest's syntax: positive patterns, then '-' and negative
// ones, each list separated by ':'). It names whole suites where it can, so that the filter the
// program prints stays short; it is "-*" when nothing is selected. Empty, with `error` set, when
// a file of `files` defines no test of `tests`.
std::optional<std::string> selectionFilter(const std::vector<RegisteredTest>& tests,
                                           const std::vector<std::string>& files,
                                           std::string_view given, std::string& error);

}  // namespace tamrel::testing
