#include "platform/async/event_loop.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;

TEST(EventLoopTest, WorkPostedFromAnotherThreadRunsOnTheLoopInOrder) {
  std::vector<int> seen;
  std::atomic<bool> allOnLoop = true;
  // The producer holds the loop open until its posts have arrived, as an I/O thread would.
  auto work = boost::asio::make_work_guard(EventLoop::context());
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      EventLoop::post([&, i] {
        if (!EventLoop::isLoopThread()) allOnLoop = false;
        seen.push_back(i);
      });
    }
  });
  EventLoop::runWhile([&] { return seen.size() < 100; }, 60, "seen.size() < 100");
  work.reset();
  poster.join();
  EXPECT_TRUE(allOnLoop);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(seen[i], i);
}

TEST(EventLoopTest, ContinuationResumedFromAnotherThread) {
  std::thread worker;
  int value = runUntilComplete([&]() -> awaitable<int> {
    co_return co_await withContinuation<int>(
        [&](Continuation<int> c) { worker = std::thread([c] { c.resume(17); }); });
  }());
  worker.join();
  EXPECT_EQ(value, 17);
}

// A reply body of many megabytes is handed over, not copied, at the end of runUntilComplete.
TEST(EventLoopTest, RunUntilCompleteMovesTheValueOut) {
  struct Counted {
    int* copies;
    explicit Counted(int* c) : copies(c) {}
    Counted(const Counted& other) : copies(other.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
  };
  int copies = 0;
  Counted value = runUntilComplete([&]() -> awaitable<Counted> { co_return Counted(&copies); }());
  EXPECT_EQ(value.copies, &copies);
  EXPECT_EQ(copies, 0);
}

TEST(EventLoopTest, RunWhileRefusesToWaitForever) {
  EXPECT_FALSE(EventLoop::isLoopThread());
  EXPECT_THROW(EventLoop::runWhile([] { return true; }), std::logic_error);
}

TEST(EventLoopTest, ABoundedWaitEndsAtItsLimitAndSaysWhatItWaitedFor) {
  // The loop has work (a guard) but nothing ever changes the condition.
  auto work = boost::asio::make_work_guard(EventLoop::context());
  const auto begin = std::chrono::steady_clock::now();
  try {
    EventLoop::runWhile([] { return true; }, 0.2, "the answer");
    ADD_FAILURE() << "the wait did not end";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the answer"), std::string::npos) << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
  work.reset();

  // A condition that turns false ends the wait at once, with no error.
  int turns = 0;
  EventLoop::post([&] { ++turns; });
  EXPECT_NO_THROW(EventLoop::runWhile([&] { return turns == 0; }, 5, "one turn"));
  EXPECT_EQ(turns, 1);
}

}  // namespace
}  // namespace tamrel
