#pragma once
// Detached tasks on the event loop.
//
//   tamrel::Task<int> t = tamrel::spawn(fetchCount());   // fetchCount() returns awaitable<int>
//   auto u = tamrel::spawn([this, id]() -> boost::asio::awaitable<void> { co_await work(id); });
//   t.cancel();                          // cooperative: see cancellation.hpp
//   int n = co_await t.value();          // its value, or its error thrown
//
// spawn() starts the work on a later turn of the loop, never inline, and returns at once. The
// task runs to its end whether or not anyone keeps its handle. Pass a callable rather than a
// called coroutine lambda when it captures anything: spawn keeps the callable (and its captures)
// alive until the task ends, whereas a temporary lambda's captures die with the full expression.
//
// Awaiting value() is not cut short by the awaiter's own cancellation: like awaiting a task on
// the phone platform, it returns when the task ends. An error that nobody awaits is dropped.
//
// spawn, Task and runUntilComplete are used on the loop's thread (other threads post first,
// EventLoop::post); runUntilComplete is for a thread that drives the loop itself (main, tests).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/async_detail.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/event_loop.hpp"

namespace tamrel {

template <class Key, class T, class Hash, class Equal>
class SharedTaskTable;

template <class T = void>
class Task {
  using Stored = detail::Stored<T>;

 public:
  // An empty handle; only assignment and operator bool may be used on it.
  Task() = default;

  explicit operator bool() const { return state_ != nullptr; }

  // Flags the task cancelled and cancels the operation it is waiting in. No effect once it ended.
  void cancel() const { detail::cancelTask(*state_->core); }
  bool isCancelled() const { return detail::taskCancelRequested(*state_->core); }
  bool isFinished() const { return state_->outcome.index() != 0; }

  // Waits for the task's end; returns its value or throws its error.
  boost::asio::awaitable<T> value() const { return awaitEnd(false); }

  // The same for the one reader of a task that nothing else awaits or reads: the value is moved
  // to it, not copied (as take() does for a finished task).
  boost::asio::awaitable<T> takeValue() const { return awaitEnd(true); }

  // The value or error of a finished task; std::logic_error while it runs.
  T get() const {
    switch (state_->outcome.index()) {
      case 1:
        if constexpr (std::is_void_v<T>)
          return;
        else
          return std::get<1>(state_->outcome);
      case 2:
        std::rethrow_exception(std::get<2>(state_->outcome));
      default:
        throw std::logic_error("Task::get: the task has not finished");
    }
  }

  // The same, moving the value out: for the one reader of a task that nothing else awaits.
  T take() const {
    if constexpr (std::is_void_v<T>) {
      return get();
    } else {
      if (state_->outcome.index() == 1) return std::move(std::get<1>(state_->outcome));
      return get();
    }
  }

  // Two handles are equal when they refer to the same task.
  friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }

 private:
  // value() and takeValue(): a running task is awaited as a waiter, or as the taker.
  boost::asio::awaitable<T> awaitEnd(bool taking) const {
    auto state = state_;
    if (state->outcome.index() == 0) {
      co_return co_await withContinuation<T>([&](Continuation<T> c) {
        if (taking) {
          state->taker.emplace(std::move(c));
        } else {
          state->waiters.push_back(std::move(c));
        }
      });
    }
    co_return taking ? take() : get();
  }

  template <class U>
  friend Task<U> spawn(boost::asio::awaitable<U> operation);
  template <class K, class U, class H, class E>
  friend class SharedTaskTable;

  struct State {
    std::shared_ptr<detail::TaskCore> core = detail::makeTaskCore();
    std::variant<std::monostate, Stored, std::exception_ptr> outcome;
    std::vector<Continuation<T>> waiters;
    // The one reader that takes the value (takeValue), resumed after the others.
    std::optional<Continuation<T>> taker;
    // Runs as the task ends, before any awaiter resumes.
    std::function<void()> onFinish;

    void finish(std::variant<std::monostate, Stored, std::exception_ptr> result) {
      outcome = std::move(result);
      if (onFinish) std::exchange(onFinish, nullptr)();
      auto resumed = std::move(waiters);
      for (auto& c : resumed) resumeWith(c, false);
      if (taker) resumeWith(*std::exchange(taker, std::nullopt), true);
    }

    // Resumes `c` with the outcome: its error, or its value, copied or (for the taker) moved.
    void resumeWith(const Continuation<T>& c, bool take) {
      if (outcome.index() == 2) {
        c.resumeThrowing(std::get<2>(outcome));
      } else if constexpr (std::is_void_v<T>) {
        c.resume();
      } else if (take) {
        c.resume(std::move(std::get<1>(outcome)));
      } else {
        c.resume(std::get<1>(outcome));
      }
    }
  };

  static boost::asio::awaitable<void> body(boost::asio::awaitable<T> operation,
                                           std::shared_ptr<State> state) {
    std::variant<std::monostate, Stored, std::exception_ptr> result;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        result.template emplace<1>();
      } else {
        result.template emplace<1>(co_await std::move(operation));
      }
    } catch (...) {
      result.template emplace<2>(std::current_exception());
    }
    state->finish(std::move(result));
  }

  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts `operation` as a detached task.
template <class T>
Task<T> spawn(boost::asio::awaitable<T> operation) {
  auto state = std::make_shared<typename Task<T>::State>();
  detail::launchTask(state->core, Task<T>::body(std::move(operation), state));
  return Task<T>(std::move(state));
}

// Starts the coroutine that `make()` returns as a detached task, keeping `make` alive meanwhile.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(F make) -> Task<detail::AwaitedBy<F>> {
  return spawn(detail::invokeOwned(std::move(make)));
}

// Runs `operation` as a task and drives the loop on this thread until it ends; returns its value
// or throws its error. With a ManualClock installed, a task that sleeps never ends here: drive it
// with ManualTime (platform/async/manual_time.hpp) instead.
template <class T>
T runUntilComplete(boost::asio::awaitable<T> operation) {
  Task<T> task = spawn(std::move(operation));
  EventLoop::runWhile([&] { return !task.isFinished(); });
  // Nothing else can await this task: its value is moved out, not copied.
  return task.take();
}

}  // namespace tamrel
