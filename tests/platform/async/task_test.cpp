#include "platform/async/task.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/sleep.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;
using TaskTest = testing::AsyncTest;

TEST_F(TaskTest, StartsOnALaterTurnAndDeliversValueOrError) {
  bool ran = false;
  Task<int> ok = spawn([&]() -> awaitable<int> {
    ran = true;
    co_return 7;
  });
  Task<int> failing = spawn([]() -> awaitable<int> {
    throw Error("Test", 3, "boom");
    co_return 0;
  });
  EXPECT_FALSE(ran) << "spawn must not run the task inline";
  EXPECT_FALSE(ok.isFinished());
  EXPECT_THROW(ok.get(), std::logic_error);

  time.runUntilIdle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ok.get(), 7);
  try {
    failing.get();
    FAIL() << "expected the task's error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "boom");
  }
}

// A value that counts the copies made of it.
struct Counted {
  int value = 0;
  std::shared_ptr<int> copies = std::make_shared<int>(0);
  Counted() = default;
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& other) : value(other.value), copies(other.copies) { ++*copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& other) {
    value = other.value;
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
};

// The one reader that takes a task's value gets it moved, whether it waited for the end or came
// after it, and the other awaiters still get theirs; an error reaches the taker as it is.
TEST_F(TaskTest, TheReaderThatTakesTheValueGetsItWithoutACopy) {
  for (bool waits : {true, false}) {
    std::optional<Continuation<void>> hold;
    Task<Counted> task = spawn([&hold]() -> awaitable<Counted> {
      co_await withContinuation<void>([&](Continuation<void> c) { hold.emplace(std::move(c)); });
      co_return Counted(42);
    });
    Task<int> other = spawn([task]() -> awaitable<int> { co_return (co_await task.value()).value; });
    if (!waits) {
      time.runUntilIdle();
      hold->resume();
      time.runUntilIdle();
    }
    int copiesBefore = 0;
    Task<int> taker = spawn([task, &copiesBefore]() -> awaitable<int> {
      Counted taken = co_await task.takeValue();
      copiesBefore = *taken.copies;
      co_return taken.value;
    });
    time.runUntilIdle();
    if (waits) {
      hold->resume();
      time.runUntilIdle();
    }
    ASSERT_TRUE(taker.isFinished()) << waits;
    EXPECT_EQ(taker.get(), 42) << waits;
    EXPECT_EQ(other.get(), 42) << waits;
    // The other awaiter's copy is the only one made before the taker had its value.
    EXPECT_EQ(copiesBefore, 1) << waits;
  }

  Task<int> failing = spawn([]() -> awaitable<int> {
    throw Error("Test", 4, "taken");
    co_return 0;
  });
  Task<std::string> reader = spawn([failing]() -> awaitable<std::string> {
    try {
      co_await failing.takeValue();
    } catch (const Error& e) {
      co_return e.what();
    }
    co_return "no error";
  });
  time.runUntilIdle();
  EXPECT_EQ(reader.get(), "taken");
}

TEST_F(TaskTest, KeepsTheCallableAndItsCapturesAliveWhileSuspended) {
  auto text = std::make_shared<std::string>("captured");
  std::string seen;
  Task<void> task = spawn([text, &seen]() -> awaitable<void> {
    co_await sleep(1.0);
    seen = *text;  // the capture must still be alive after the suspension
  });
  text.reset();
  time.advance(1.0);
  ASSERT_TRUE(task.isFinished());
  EXPECT_EQ(seen, "captured");
}

TEST_F(TaskTest, CancellationIsCooperative) {
  // Cancelled before it started: the body still runs and sees the flag.
  bool flagAtStart = false;
  Task<void> early = spawn([&]() -> awaitable<void> { flagAtStart = co_await isCancelled(); });
  early.cancel();
  EXPECT_TRUE(early.isCancelled());
  time.runUntilIdle();
  EXPECT_TRUE(flagAtStart);

  // Cancelled while it waits on a continuation: the wait is not cut short; the task learns of the
  // cancellation at its next check.
  std::optional<Continuation<int>> pending;
  bool checked = false;
  Task<int> waiting = spawn([&]() -> awaitable<int> {
    int v = co_await withContinuation<int>([&](Continuation<int> c) { pending = c; });
    checked = true;
    co_await checkCancellation();
    co_return v;
  });
  time.runUntilIdle();
  waiting.cancel();
  time.runUntilIdle();
  EXPECT_FALSE(waiting.isFinished());
  pending->resume(5);
  pending.reset();
  time.runUntilIdle();
  EXPECT_TRUE(checked);
  EXPECT_THROW(waiting.get(), CancellationError);
}

TEST_F(TaskTest, AwaitersCancellationNeitherCancelsTheTaskNorEndsTheWait) {
  Task<int> worker = spawn([]() -> awaitable<int> {
    co_await sleep(10.0);
    co_return 99;
  });
  Task<int> awaiter = spawn([worker]() -> awaitable<int> { co_return co_await worker.value(); });
  time.advance(1.0);
  awaiter.cancel();
  time.advance(1.0);
  EXPECT_FALSE(worker.isCancelled());
  EXPECT_FALSE(awaiter.isFinished());
  time.advance(8.0);
  EXPECT_EQ(worker.get(), 99);
  EXPECT_EQ(awaiter.get(), 99);
}

TEST_F(TaskTest, CancellingAFinishedTaskChangesNothing) {
  Task<int> task = spawn([]() -> awaitable<int> { co_return 1; });
  time.runUntilIdle();
  task.cancel();
  EXPECT_FALSE(task.isCancelled());
  EXPECT_EQ(task.get(), 1);
}

}  // namespace
}  // namespace tamrel
