#pragma once
// One-shot continuations: suspend a coroutine until some other code hands it a value or an error.
//
//   int n = co_await tamrel::withContinuation<int>([&](tamrel::Continuation<int> c) {
//     waiters.push_back(c);             // keep it; someone calls c.resume(42) later
//   });
//
// The body runs at once, on the loop, before the coroutine suspends; it must not throw. A
// Continuation is a cheap copyable handle, and may be resumed from any thread; the coroutine
// always continues on the loop, on a later turn.
//
// Rules:
// - Resume exactly once, with resume(value) or resumeThrowing(error). Resuming a second time
//   (through any copy) is a programming error: the process prints a message and aborts.
// - When the last copy is destroyed without being resumed, the waiting coroutine resumes with
//   tamrel::CancellationError, so that work dropped by its owner (a cleared waiter list, a
//   shutdown) ends the way cancelled work does instead of hanging.
// - The waiting task's cancellation does not end the wait: whoever holds the continuation decides
//   (combine with withCancellationHandler, platform/async/cancellation.hpp, to react to it).

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/async/async_detail.hpp"

namespace tamrel {

template <class T>
class Continuation {
  using Stored = detail::Stored<T>;

 public:
  // The outcome a continuation delivers: empty until resumed.
  using Outcome = std::variant<std::monostate, Stored, std::exception_ptr>;

  template <class U = T>
  requires(!std::is_void_v<U>) void resume(Stored value) const {
    deliver(Outcome(std::in_place_index<1>, std::move(value)));
  }

  template <class U = T>
  requires std::is_void_v<U>
  void resume() const { deliver(Outcome(std::in_place_index<1>)); }

  void resumeThrowing(std::exception_ptr error) const {
    deliver(Outcome(std::in_place_index<2>, std::move(error)));
  }

  template <class E>
  requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) void resumeThrowing(
      E&& error) const {
    resumeThrowing(std::make_exception_ptr(std::forward<E>(error)));
  }

 private:
  template <class U, class F>
  friend boost::asio::awaitable<U> withContinuation(F body);

  struct Guard {
    Guard(std::shared_ptr<Outcome> outcome, detail::Waker waker)
        : outcome(std::move(outcome)), waker(std::move(waker)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!resumed.exchange(true)) {
        *outcome = Outcome(std::in_place_index<2>, detail::cancellationError());
        waker.wake();
      }
    }
    std::shared_ptr<Outcome> outcome;
    detail::Waker waker;
    std::atomic<bool> resumed{false};
  };

  explicit Continuation(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}

  void deliver(Outcome outcome) const {
    if (guard_->resumed.exchange(true)) detail::continuationResumedTwice();
    *guard_->outcome = std::move(outcome);
    guard_->waker.wake();
  }

  std::shared_ptr<Guard> guard_;
};

// Suspends the calling coroutine, hands `body` a Continuation<T>, and returns the value (or throws
// the error) that the continuation is resumed with.
template <class T, class F>
boost::asio::awaitable<T> withContinuation(F body) {
  using C = Continuation<T>;
  auto outcome = std::make_shared<typename C::Outcome>();
  co_await detail::suspend([&](detail::Waker waker) {
    body(C(std::make_shared<typename C::Guard>(outcome, std::move(waker))));
  });
  if (outcome->index() == 2) std::rethrow_exception(std::get<2>(*outcome));
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(*outcome));
}

}  // namespace tamrel
