/*
 * Exercises SharedTaskTable::run, which gives callers of one key a single shared run and its
 * outcome. The entry is removed before awaiters resume, so a call made right after completion
 * starts a fresh run. Cancelling one awaiter leaves the shared task going, while cancelling the
 * shared task reaches every awaiter. The fixture's call counts runs, sleeps 5 s, then returns "run
 * n" or throws "failed run n".
 */
#include "platform/async/shared_task_table.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/sleep.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::awaitable;

// A table whose work sleeps 5 s and then returns "run <n>" or fails, counting its runs.
class SharedTaskTableTest : public testing::AsyncTest {
 protected:
  awaitable<std::string> call(const std::string& key) {
    co_return co_await table.run(key, [this]() -> awaitable<std::string> {
      // Counted before the sleep, so the number names the run, not the finish.
      int run = ++runs;
      co_await tamrel::sleep(5.0);
      if (fail) throw Error("Test", run, "failed run " + std::to_string(run));
      co_return "run " + std::to_string(run);
    });
  }

  Task<std::string> spawnCall(const std::string& key) {
    return spawn([this, key] { return call(key); });
  }

  // Turns an Error into text so the value and error cases compare as strings, for example "error:
  // failed run 1".
  static std::string outcome(const Task<std::string>& t) {
    try {
      return t.get();
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
  }

  SharedTaskTable<std::string, std::string> table;
  int runs = 0;
  bool fail = false;
};

TEST_F(SharedTaskTableTest, CallersOfOneKeyShareOneRunAndItsOutcome) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "error" : "value");
    fail = failing;
    // The previous iteration left the table empty, as checked at its end.
    runs = 0;
    Task<std::string> first = spawnCall("k");
    // Trace: "k" starts run 1 at t=0 and ends at t=5. second joins it at t=1, and "other key"
    // starts run 2 at t=1 and ends at t=6.
    time.advance(1.0);
    Task<std::string> second = spawnCall("k");
    Task<std::string> other = spawnCall("other key");
    time.advance(1.0);
    EXPECT_EQ(runs, 2) << "one run for \"k\", one for the other key";
    EXPECT_TRUE(table.contains("k"));
    time.advance(3.0);
    ASSERT_TRUE(first.isFinished());
    ASSERT_TRUE(second.isFinished());
    std::string expected = failing ? "error: failed run 1" : "run 1";
    EXPECT_EQ(outcome(first), expected);
    EXPECT_EQ(outcome(second), expected);
    EXPECT_FALSE(table.contains("k"));
    // At t=6 run 2 ends.
    time.advance(1.0);
    EXPECT_EQ(outcome(other), failing ? "error: failed run 2" : "run 2");
    EXPECT_EQ(table.size(), 0u);
  }
}

TEST_F(SharedTaskTableTest, EntryIsGoneBeforeAwaitersResumeSoTheNextCallRunsAgain) {
  std::optional<Task<std::string>> again;
  bool entryPresentOnResume = true;
  Task<std::string> first = spawn([&]() -> awaitable<std::string> {
    std::string v = co_await call("k");
    // Checked right after the awaiter resumes: the entry is already gone.
    entryPresentOnResume = table.contains("k");
    again = spawnCall("k");  // right after completion: a new run
    co_return v;
  });
  time.advance(5.0);
  EXPECT_EQ(first.get(), "run 1");
  EXPECT_FALSE(entryPresentOnResume);
  ASSERT_TRUE(again.has_value());
  time.advance(5.0);
  EXPECT_EQ(again->get(), "run 2");
  EXPECT_EQ(runs, 2);
}

TEST_F(SharedTaskTableTest, CancelledAwaiterLeavesTheTaskRunningForTheOthers) {
  Task<std::string> cancelled = spawnCall("k");
  Task<std::string> other = spawnCall("k");
  time.advance(1.0);
  // At t=1 one awaiter is cancelled. The shared run continues, and even the cancelled awaiter gets
  // "run 1".
  cancelled.cancel();
  time.advance(1.0);
  std::optional<Task<std::string>> shared = table.find("k");
  ASSERT_TRUE(shared.has_value());
  EXPECT_FALSE(shared->isCancelled());
  EXPECT_FALSE(shared->isFinished());
  time.advance(3.0);
  EXPECT_EQ(outcome(other), "run 1");
  EXPECT_EQ(outcome(cancelled), "run 1") << "its wait is not cut short either";
  EXPECT_EQ(runs, 1);
}

TEST_F(SharedTaskTableTest, CancellingTheSharedTaskReachesEveryAwaiter) {
  Task<std::string> a = spawnCall("k");
  Task<std::string> b = spawnCall("k");
  time.advance(1.0);
  // find returns the shared Task. Cancelling it ends its sleep with CancellationError, which
  // reaches both awaiters and clears the entry.
  table.find("k")->cancel();
  time.runUntilIdle();
  EXPECT_THROW(a.get(), CancellationError);
  EXPECT_THROW(b.get(), CancellationError);
  EXPECT_FALSE(table.contains("k"));
}

}  // namespace
}  // namespace tamrel
