#pragma once
// Internals shared by the templates of platform/async. Not for use outside platform/async.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tamrel::detail {

// Stands in for a value of a void operation, so that one code path holds every outcome.
struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// The value type of an awaitable returned by a callable F.
template <class F>
using AwaitedBy = typename std::invoke_result_t<F&>::value_type;

// Resumes a coroutine suspended in suspend(). wake() may be called from any thread; it posts the
// resumption to the loop. Only the first call has an effect.
class Waker {
 public:
  struct Impl;
  explicit Waker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  void wake() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Suspends the calling coroutine and runs `arm` at once with the Waker that resumes it. The
// caller's cancellation does not end the wait. `arm` must not throw.
boost::asio::awaitable<void> suspend(std::function<void(Waker)> arm);

// Runs `child` as a coroutine with a cancellation of its own and waits until it ends, whatever
// happens meanwhile. The caller's cancellation (also one that happened before the call) runs
// `onCancel` once, unless the child has ended, and then cancels the child. With a deadline
// (process-clock uptime), reaching it first cancels the child and makes the result true; the
// child's outcome is then dropped. Otherwise the child's error is rethrown, or false returned.
boost::asio::awaitable<bool> runChild(boost::asio::awaitable<void> child,
                                      std::function<void()> onCancel,
                                      std::optional<double> deadline);

// The uptime `seconds` from now on the process clock (a negative or NaN amount counts as 0).
double deadlineAfter(double seconds);

// Awaits `op` and keeps its value in `out`.
template <class T>
boost::asio::awaitable<void> storeInto(boost::asio::awaitable<T> op,
                                       std::optional<Stored<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}

// Calls `f` and awaits what it returns, keeping `f` (and whatever it captured) alive in this
// coroutine's frame until the awaited work ends.
template <class F>
boost::asio::awaitable<AwaitedBy<F>> invokeOwned(F f) {
  co_return co_await f();
}

// Cancellation and start of a spawned task (task.cpp).
struct TaskCore;
std::shared_ptr<TaskCore> makeTaskCore();
// Starts `body` on a later turn of the loop as a coroutine whose cancellation `core` controls.
void launchTask(const std::shared_ptr<TaskCore>& core, boost::asio::awaitable<void> body);
void cancelTask(TaskCore& core);
bool taskCancelRequested(const TaskCore& core);

std::exception_ptr cancellationError();
[[noreturn]] void continuationResumedTwice();

}  // namespace tamrel::detail
