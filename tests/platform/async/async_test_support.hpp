#pragma once
// Fixture of the platform/async tests: manual time, and a loop left with nothing pending.

#include <gtest/gtest.h>

#include "platform/async/manual_time.hpp"

namespace tamrel::testing {

class AsyncTest : public ::testing::Test {
 protected:
  void TearDown() override {
    time.runUntilIdle();
    EXPECT_EQ(time.pendingTimers(), 0u) << "a test left a sleeping task behind";
  }

  ManualTime time;
};

}  // namespace tamrel::testing
