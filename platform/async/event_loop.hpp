#pragma once
// The process's one event loop: a Boost.Asio io_context run on the main thread. Every coroutine,
// timer and socket of the process runs on it, so state touched only from the loop needs no lock.
//
//   int main() {
//     tamrel::spawn(serve());              // platform/async/task.hpp
//     tamrel::EventLoop::run();            // until stop() or nothing is left to do
//   }
//
// Other threads (libcurl's, a capture thread) never touch loop state; they hand work over with
// EventLoop::post, which is the only function here that is safe to call from any thread.
// Sockets and timers of Asio take EventLoop::executor().

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace tamrel {

class EventLoop {
 public:
  // The loop's io_context, created on first use and never destroyed.
  static boost::asio::io_context& context();
  static boost::asio::any_io_executor executor();

  // Queues `work` to run on the loop. Safe from any thread; never runs `work` inline.
  static void post(std::function<void()> work);

  // Runs the loop on the calling thread until stop() is called or no work is left.
  static void run();
  // Makes run() return as soon as the handler under way ends.
  static void stop();
  // Runs every handler that is ready, and every timer that is due, without blocking; returns the
  // number of handlers run. For tests and drivers.
  static std::size_t runUntilIdle();
  // Runs the loop (blocking for work as needed) while `condition` holds. Throws
  // std::logic_error when the condition still holds but the loop has nothing left that could
  // change it.
  static void runWhile(const std::function<bool()>& condition);
  // As above, but for at most `limitSeconds` of real time: then throws std::runtime_error that
  // names `waitingFor`, so a wait that never ends fails at once and says what it waited for.
  static void runWhile(const std::function<bool()>& condition, double limitSeconds,
                       std::string_view waitingFor);

  // True on the thread that is running the loop.
  static bool isLoopThread();
};

}  // namespace tamrel
