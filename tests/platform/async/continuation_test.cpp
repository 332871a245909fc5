/*
 * Exercises withContinuation: its body receives a copyable Continuation, and any copy ends the
 * wait, either by resume with a value or by resumeThrowing with an error. Dropping every copy ends
 * the wait with CancellationError, and task cancellation does not end it. A second resume through
 * any copy kills the process. Resumption takes effect on a later turn of the loop.
 */
#include "platform/async/continuation.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;
using ContinuationTest = testing::AsyncTest;

TEST_F(ContinuationTest, ResumesOnceWithAValueOrAnError) {
  std::vector<Continuation<std::string>> parked;
  auto waitForText = [&]() -> awaitable<std::string> {
    co_return co_await withContinuation<std::string>(
        [&](Continuation<std::string> c) { parked.push_back(c); });
  };
  // Both tasks run the same lambda, so parked[0] and parked[1] belong to first and second in spawn
  // order.
  Task<std::string> first = spawn(waitForText);
  Task<std::string> second = spawn(waitForText);
  time.runUntilIdle();
  ASSERT_EQ(parked.size(), 2u);
  EXPECT_FALSE(first.isFinished());

  parked[0].resume("hello");
  // The error reaches second.get() unchanged as an Error.
  parked[1].resumeThrowing(Error("Test", 1, "refused"));
  EXPECT_FALSE(first.isFinished()) << "resumption happens on a later turn of the loop";
  time.runUntilIdle();
  EXPECT_EQ(first.get(), "hello");
  EXPECT_THROW(second.get(), Error);
}

// The resume happens inside the body, before the wait has suspended, and must still complete the
// task.
TEST_F(ContinuationTest, ResumedInsideItsBody) {
  Task<void> task = spawn([]() -> awaitable<void> {
    co_await withContinuation<void>([](Continuation<void> c) { c.resume(); });
  });
  time.runUntilIdle();
  EXPECT_NO_THROW(task.get());
}

TEST_F(ContinuationTest, DroppedWithoutResumeEndsTheWaitWithCancellationError) {
  std::optional<Continuation<int>> kept;
  Task<int> task = spawn([&]() -> awaitable<int> {
    co_return co_await withContinuation<int>([&](Continuation<int> c) { kept = c; });
  });
  time.runUntilIdle();
  EXPECT_FALSE(task.isFinished());
  // Dropping the only copy ends the wait.
  kept.reset();
  time.runUntilIdle();
  EXPECT_THROW(task.get(), CancellationError);
}

TEST_F(ContinuationTest, TaskCancellationDoesNotEndTheWait) {
  std::optional<Continuation<int>> kept;
  Task<int> task = spawn([&]() -> awaitable<int> {
    co_return co_await withContinuation<int>([&](Continuation<int> c) { kept = c; });
  });
  time.runUntilIdle();
  // The cancel leaves the wait in place; only resume(3) ends it, and the task returns 3.
  task.cancel();
  time.runUntilIdle();
  EXPECT_FALSE(task.isFinished());
  kept->resume(3);
  time.runUntilIdle();
  EXPECT_EQ(task.get(), 3);
}

using ContinuationDeathTest = ContinuationTest;

TEST_F(ContinuationDeathTest, SecondResumeStopsTheProcess) {
  // Uses the threadsafe death-test style, which runs the statement in a fresh process. copies is
  // captured by value, so the lambda holds it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto copies = std::make_shared<std::vector<Continuation<int>>>();
        Task<int> task = spawn([copies]() -> awaitable<int> {
          co_return co_await withContinuation<int>([&](Continuation<int> c) {
            copies->push_back(c);
            // Both entries are copies of one continuation; the second resume below triggers the
            // death.
            copies->push_back(c);
          });
        });
        time.runUntilIdle();
        (*copies)[0].resume(1);
        (*copies)[1].resume(2);  // through another copy: still the same continuation
      },
      "continuation was resumed more than once");
}

}  // namespace
}  // namespace tamrel
