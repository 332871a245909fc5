#pragma once
// Waiting on the process clock (platform/clock): real time in production, manual time in tests.
//
//   co_await tamrel::sleep(0.08);                            // seconds
//   co_await tamrel::sleep(std::chrono::milliseconds(80));
//
//   auto reply = co_await tamrel::withTimeout(20.0, fetch(),
//                                             tamrel::url_error::make(tamrel::url_error::timedOut));
//
// sleep throws tamrel::CancellationError when the task is cancelled before or during the wait.
// Call it qualified or with a double in code that also sees POSIX ::sleep(unsigned).
//
// withTimeout races an operation against a deadline. The operation runs as a child with a
// cancellation of its own; when the deadline comes first, the child is cancelled, withTimeout
// waits for it to end (cancellation is cooperative), drops its outcome and throws the given
// error. Otherwise it returns the operation's value or throws its error. Cancelling the task
// cancels the operation, whose outcome then comes back as usual.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/async_detail.hpp"

namespace tamrel {

boost::asio::awaitable<void> sleep(double seconds);
boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration);

template <class T, class E>
boost::asio::awaitable<T> withTimeout(double seconds, boost::asio::awaitable<T> operation,
                                      E timeoutError) {
  std::optional<detail::Stored<T>> result;
  bool timedOut = co_await detail::runChild(detail::storeInto(std::move(operation), result),
                                            nullptr, detail::deadlineAfter(seconds));
  if (timedOut) {
    if constexpr (std::is_same_v<std::decay_t<E>, std::exception_ptr>) {
      std::rethrow_exception(timeoutError);
    } else {
      throw timeoutError;
    }
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace tamrel
