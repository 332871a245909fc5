#pragma once
// The admission gate of every request that goes through the encrypted transport. It bounds how
// many requests are in flight at once, keeps two places free of background traffic (long polls,
// claims, heartbeats, chunk and screenshot uploads, screen frames), lets foreground requests go
// first, and still serves the oldest waiting background request after a run of foreground grants.
//
// An actor on the process's event loop: its state is touched only there, so it needs no lock;
// waiting callers are suspended on continuations. The operation that run() starts runs in a task
// of its own, outside the gate, which stays free while requests are in flight.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/task.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/url.hpp"

namespace tamrel {

class RelayRequestGate {
 public:
  // Foreground grants in a row after which a waiting background request goes next.
  static constexpr int foregroundRun = 8;

  explicit RelayRequestGate(int limit);
  RelayRequestGate(const RelayRequestGate&) = delete;
  RelayRequestGate& operator=(const RelayRequestGate&) = delete;

  // Returns once the caller holds a place. Throws CancellationError when the calling task is
  // cancelled before the grant; no place is held then.
  boost::asio::awaitable<void> acquire(bool background);
  // Removes the waiter `id` and resumes it with CancellationError; nothing when it was granted.
  void cancel(const UUID& id);
  // Hands free places to waiters: foreground first, each class in arrival order, background
  // within its ceiling, and background next once foregroundRun foreground grants went by.
  void grant();

  // Acquires a place, runs `operation` (a callable returning awaitable<T>) in a task of its own
  // and releases the place whatever its outcome. Cancelling the caller does not cancel the
  // operation: it runs to its end and keeps its place; the caller then gets CancellationError and
  // the value is dropped.
  template <class F>
  auto run(bool background, F operation) -> boost::asio::awaitable<detail::AwaitedBy<F>> {
    using T = detail::AwaitedBy<F>;
    co_await acquire(background);
    bool cancelledAtGrant = co_await isCancelled();
    if (cancelledAtGrant) {
      release(background);
      throw CancellationError();
    }
    Task<T> task = spawn(std::move(operation));
    std::optional<detail::Stored<T>> value;
    // Made outside the try block: GCC 12 destroys temporaries of a co_await expression inside a
    // try block twice.
    // The task is this call's own: its value is moved here, not copied.
    auto outcome = task.takeValue();
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(outcome);
        value.emplace();
      } else {
        value.emplace(co_await std::move(outcome));
      }
    } catch (...) {
      release(background);
      throw;
    }
    bool cancelledMeanwhile = co_await isCancelled();
    release(background);
    if (cancelledMeanwhile) throw CancellationError();
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

  // Whether a request of this URL is background traffic: a "wait" query item (the first one)
  // whose value reads as a number above 0, or a path ending with one of the background suffixes.
  static bool isBackground(const std::optional<URL>& url);

  // Observers, for tests and diagnostics.
  int active() const { return state_->active; }
  int backgroundActive() const { return state_->backgroundActive; }
  int foregroundBurst() const { return state_->foregroundBurst; }
  std::size_t waitingCount() const { return state_->waiting.size(); }
  int limit() const { return state_->limit; }
  // The most background requests granted at once: limit - 2, at least 1.
  int backgroundCeiling() const;

 private:
  struct Waiter {
    UUID id;
    Continuation<void> continuation;
    bool background;
  };
  // Shared with the cancellation handlers' tasks, which may outlive a gate made by a test.
  struct State {
    int active = 0;
    int backgroundActive = 0;
    int foregroundBurst = 0;
    std::vector<Waiter> waiting;
    int limit = 0;
  };

  // The most background requests that may hold places at once.
  static int backgroundCeilingOf(const State& state);
  static void cancelIn(State& state, const UUID& id);
  static void grantIn(State& state);
  // Counts a granted place of this class (and the foreground run).
  static void occupy(State& state, bool background);
  // Takes a place as grantIn would for a lone waiter of this class, when nobody waits and the
  // class has room; false (nothing changed) otherwise.
  static bool takeFreePlace(State& state, bool background);
  void release(bool background);

  std::shared_ptr<State> state_;
};

}  // namespace tamrel
