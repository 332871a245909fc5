#pragma once
// Cooperative cancellation of tasks.
//
// A task (platform/async/task.hpp) is cancelled with Task::cancel(). That sets the task's
// cancelled flag and cancels the Asio operation it is waiting in (a timer, a socket read, a URL
// transfer), through Asio's per-operation cancellation. Nothing throws on its own at an await
// point: code looks at the flag where it matters.
//
//   co_await tamrel::checkCancellation();            // throws CancellationError when cancelled
//   bool cancelled = co_await tamrel::isCancelled(); // just the flag
//
// (GCC 12 miscompiles a co_await that opens the condition of an if, while or switch: the
// coroutine frame is read out of bounds. Await into a local first, as above.)
//
//   int v = co_await tamrel::withCancellationHandler(waitForGrant(), [&] { queue.drop(id); });
//
// withCancellationHandler runs the handler once, synchronously on the loop, when the task is
// cancelled while the operation runs, or at once when the task is already cancelled; never when
// the operation ended first. The handler must not throw. The operation runs on, cancelled as
// well, and its value or error is what withCancellationHandler returns.
//
// For authors of Asio-native operations: Asio delivers a cancellation only while an operation is
// in flight. An operation started after its task was cancelled sees nothing, so check
// isCancelled() before starting one that may wait long.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/async_detail.hpp"

namespace tamrel {

// Whether the current task has been cancelled.
boost::asio::awaitable<bool> isCancelled();

// Throws tamrel::CancellationError when the current task has been cancelled.
boost::asio::awaitable<void> checkCancellation();

template <class T, class Handler>
boost::asio::awaitable<T> withCancellationHandler(boost::asio::awaitable<T> operation,
                                                  Handler handler) {
  std::optional<detail::Stored<T>> result;
  co_await detail::runChild(detail::storeInto(std::move(operation), result),
                            std::function<void()>(std::move(handler)), std::nullopt);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace tamrel
