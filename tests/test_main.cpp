// The main of every test program. A run in which some tests skipped themselves (GTEST_SKIP:
// no network namespace, not root) and none failed exits with 77, which CTest reports as a skip
// rather than a pass.

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const auto& unit = *::testing::UnitTest::GetInstance();
  if (result == 0 && unit.skipped_test_count() > 0) {
    std::printf("%d of %d tests skipped\n", unit.skipped_test_count(), unit.test_to_run_count());
    return 77;
  }
  return result;
}
