#include "platform/async/background_work.hpp"

#include <errno.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/continuation.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/manual_time.hpp"
#include "platform/async/shared_task_table.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;
using Names = std::vector<std::string>;

// Unless a test installs a clock of its own, these run on the process's real clock: a program's
// exit waits in real time.
TEST(BackgroundWork, IsNotedFromItsStartUntilItsCoroutineEndsWhateverTheOutcome) {
  SharedTaskTable<std::string, void> table;
  Task<void> release = spawn(background("release", []() -> awaitable<void> {
    co_await tamrel::sleep(0.02);
  }));
  table.start("k", background("refresh", []() -> awaitable<void> {
                co_await tamrel::sleep(0.01);
                throw Error("Test", 1, "failed");
              }));
  Task<int> awaited = spawn([]() -> awaitable<int> { co_return 7; });
  // Noted at once, before the loop has run either; plain tasks are not noted.
  EXPECT_EQ(backgroundWorkUnderWay(), (Names{"release", "refresh"}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finishBackgroundWork(10), Names{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(release.isFinished());
  EXPECT_FALSE(table.contains("k"));
  EXPECT_EQ(backgroundWorkUnderWay(), Names{});
  EventLoop::runWhile([&] { return !awaited.isFinished(); });
}

TEST(BackgroundWork, WhatIsLeftAtTheBoundIsReturnedAndNamedInOneLine) {
  // One waits for a continuation that nothing resumes (the loop runs out of work), one sleeps
  // far beyond the bound.
  std::optional<Continuation<void>> parked;
  Task<void> waiting = spawn(background("save of the catalogue", [&]() -> awaitable<void> {
    co_await withContinuation<void>([&](Continuation<void> c) { parked = std::move(c); });
  }));
  Task<void> sleeping = spawn(background("admission release", []() -> awaitable<void> {
    co_await tamrel::sleep(600.0);
  }));

  ::testing::internal::CaptureStderr();
  Names left = finishBackgroundWork(0.2);
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(left, (Names{"save of the catalogue", "admission release"}));
  EXPECT_EQ(line, std::string(program_invocation_short_name) +
                      ": background work left unfinished at exit: save of the catalogue, "
                      "admission release\n");

  // Nothing left once both have ended.
  sleeping.cancel();
  parked->resume();
  EventLoop::runWhile([&] { return !waiting.isFinished() || !sleeping.isFinished(); });
  EXPECT_THROW(sleeping.get(), CancellationError);
  EXPECT_EQ(backgroundWorkUnderWay(), Names{});
}

TEST(BackgroundWork, WaitsTenSecondsOfTheProcessClockByDefault) {
  // The clock moves only as the work below moves it: no real time passes.
  ManualTime time;
  struct Case {
    double takes;  // seconds of the clock the work needs
    Names left;
    double waited;  // seconds the clock moved before the call returned
  };
  for (const Case& c : {Case{9.5, {}, 9.5}, Case{10.5, {"upload"}, 10}}) {
    SCOPED_TRACE(c.takes);
    // Moves the clock half a second on each turn of the loop until it has taken `takes`.
    Task<void> work = spawn(background("upload", [&time, takes = c.takes]() -> awaitable<void> {
      for (double spent = 0; spent < takes; spent += 0.5) {
        co_await boost::asio::post(EventLoop::context(), boost::asio::use_awaitable);
        time.clock().advance(0.5);
      }
    }));
    const double start = time.clock().uptime();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(finishBackgroundWork(), c.left);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(time.clock().uptime() - start, c.waited);
    EventLoop::runWhile([&] { return !work.isFinished(); });
  }
}

}  // namespace
}  // namespace tamrel
