/*
 * Checks the logger in two ways. LogCapture records each call's subsystem, category, level and
 * message while it is alive; the standard error destination turns each call into one line.
 * Captures nest: while an inner capture lives, calls go to it and not to the outer one.
 */
#include "platform/log/logger.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(Logger, CaptureRecordsEveryCallWithItsLevel) {
  LogCapture capture;
  const Logger logger("com.example.app", "transport-health");
  logger.debug("d");
  logger.info("i");
  logger.notice("App request completed=true duration_ms=12 thermal_state=0");
  logger.error("e");
  // The format-like "%s %n" must come back verbatim, so messages are stored as given and not used
  // as format strings.
  logger.fault("f %s %n");
  const std::vector<LogRecord> expected = {
      {"com.example.app", "transport-health", LogLevel::debug, "d"},
      {"com.example.app", "transport-health", LogLevel::info, "i"},
      {"com.example.app", "transport-health", LogLevel::notice,
       "App request completed=true duration_ms=12 thermal_state=0"},
      {"com.example.app", "transport-health", LogLevel::error, "e"},
      {"com.example.app", "transport-health", LogLevel::fault, "f %s %n"},
  };
  EXPECT_EQ(capture.records(), expected);
  // The notice level is named "default", the same name the standard error lines below start with.
  EXPECT_EQ(toString(LogLevel::notice), "default");
}

TEST(Logger, CaptureCollectsFromManyThreadsAndNests) {
  LogCapture outer;
  {
    LogCapture inner;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        const Logger logger("s", "c" + std::to_string(t));
        for (int i = 0; i < 100; ++i) logger.info(std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    // Four threads each log 100 messages, so the inner capture must hold 4 × 100 = 400 records,
    // with none lost to the concurrent calls.
    EXPECT_EQ(inner.records().size(), 400u);
  }
  Logger("s", "c").error("after");
  // The outer capture sees only the call made after the inner one ended, not the 400 made while it
  // lived.
  ASSERT_EQ(outer.records().size(), 1u);
  EXPECT_EQ(outer.records()[0].message, "after");
}

TEST(Logger, StandardErrorGetsOneLinePerCall) {
  setLogDestination(LogDestination::standardError);
  ::testing::internal::CaptureStderr();
  const Logger logger("com.example.app", "share");
  logger.notice("two\nlines");
  logger.fault("done");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The destination is process-wide, so it is set back before the checks and is restored even when
  // the comparison fails.
  setLogDestination(LogDestination::systemLog);
  // The newline inside "two\nlines" becomes a space, keeping one line per call in the form "level
  // [subsystem:category] message".
  EXPECT_EQ(out, "default [com.example.app:share] two lines\nfault [com.example.app:share] done\n");
}

}  // namespace
}  // namespace tamrel
