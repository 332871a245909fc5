#pragma once
// Runs one task on a loop that also serves test servers (whose accept loops never let the loop
// run dry), returning the task's value or rethrowing its failure.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tamrel {

template <typename T>
T runUntilDone(boost::asio::io_context& loop, boost::asio::awaitable<T> task,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::exception_ptr error;
  std::optional<T> value;
  bool done = false;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    done = true;
    loop.stop();
  });
  loop.restart();
  loop.run_for(limit);
  if (!done) throw std::runtime_error("the task did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void runUntilDone(boost::asio::io_context& loop, boost::asio::awaitable<void> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto wrapped = [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  };
  runUntilDone(loop, wrapped(std::move(task)), limit);
}

}  // namespace tamrel
