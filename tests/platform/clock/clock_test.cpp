#include "platform/clock/clock.hpp"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(ClockTest, SystemClockReadsTheOperatingSystem) {
  SystemClock system;
  EXPECT_GT(system.now(), 1.6e9);  // after 2020
  EXPECT_LT(system.now(), 4.1e9);  // before 2100
  double a = system.uptime();
  double b = system.uptime();
  EXPECT_LE(a, b);
  EXPECT_FALSE(system.isManual());
}

TEST(ClockTest, SetClockStartsAtItsTimeAndRunsOn) {
  SystemClock system;
  const double before = system.now();
  SetClock set(1'797'272'460.0);
  const double first = set.now();
  // It shows the given time (within the time this test takes to get here), is no manual clock,
  // and its uptime is the system's.
  EXPECT_GE(first, 1'797'272'460.0);
  EXPECT_LT(first, 1'797'272'460.0 + (system.now() - before) + 1);
  EXPECT_FALSE(set.isManual());
  const double uptime = set.uptime();
  EXPECT_LE(uptime, system.uptime());
  EXPECT_GE(set.now(), first);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock manual(1'000'000.0, 50.0);
  EXPECT_TRUE(manual.isManual());
  EXPECT_EQ(manual.now(), 1'000'000.0);
  EXPECT_EQ(manual.uptime(), 50.0);
  manual.advance(2.5);
  EXPECT_EQ(manual.now(), 1'000'002.5);
  EXPECT_EQ(manual.uptime(), 52.5);
  manual.setNow(10.0);  // a change of the system time moves the wall clock alone
  EXPECT_EQ(manual.now(), 10.0);
  EXPECT_EQ(manual.uptime(), 52.5);
  EXPECT_THROW(manual.advance(-1), std::invalid_argument);
  EXPECT_EQ(manual.uptime(), 52.5);
}

TEST(ClockTest, ProcessClockIsInjectable) {
  auto manual = std::make_shared<ManualClock>(123.0, 7.0);
  auto previous = clock::install(manual);
  EXPECT_EQ(clock::now(), 123.0);
  EXPECT_EQ(clock::uptime(), 7.0);
  manual->advance(1);
  EXPECT_EQ(clock::now(), 124.0);
  EXPECT_EQ(clock::current(), manual);
  clock::install(previous);
  EXPECT_GT(clock::now(), 1.6e9);

  clock::install(manual);
  clock::install(nullptr);  // back to the system clock
  EXPECT_FALSE(clock::current()->isManual());
  EXPECT_GT(clock::now(), 1.6e9);
}

}  // namespace
}  // namespace tamrel
