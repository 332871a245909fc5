/*
 * Runs one process-wide Asio context on the calling thread: until stopped, until nothing is ready,
 * or while a condition holds, optionally bounded in real time. Between handlers, the loops fire
 * the timer queue's due timers. Each mode restarts the context first, because a context that has
 * returned from a run stays stopped.
 */
#include "platform/async/event_loop.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/async/timer_queue.hpp"

namespace tamrel {

boost::asio::io_context& EventLoop::context() {
  // Never destroyed: coroutines may still be suspended on it when the process exits, and their
  // frames must not be torn down while other static objects are being destroyed.
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

boost::asio::any_io_executor EventLoop::executor() {
  return context().get_executor();
}

void EventLoop::post(std::function<void()> work) {
  boost::asio::post(context(), std::move(work));
}

void EventLoop::run() {
  auto& ctx = context();
  ctx.restart();
  ctx.run();
}

void EventLoop::stop() {
  context().stop();
}

std::size_t EventLoop::runUntilIdle() {
  auto& ctx = context();
  ctx.restart();
  std::size_t total = 0;
  for (;;) {
    // A fired timer may post handlers, so this ends only after a round that fired nothing and ran
    // nothing; the total counts handlers, not timers.
    std::size_t fired = detail::TimerQueue::instance().fireDue();
    std::size_t ran = ctx.poll();
    total += ran;
    if (fired == 0 && ran == 0) return total;
    // After a handler calls stop(), every later poll returns 0; restarting keeps the draining
    // going.
    if (ctx.stopped()) ctx.restart();
  }
}

void EventLoop::runWhile(const std::function<bool()>& condition) {
  auto& ctx = context();
  ctx.restart();
  while (condition()) {
    if (ctx.run_one() == 0) {
      if (ctx.stopped()) ctx.restart();
      if (detail::TimerQueue::instance().fireDue() > 0) continue;
      if (ctx.poll() > 0) continue;
      // No handler, no due timer, and the condition still holds, so waiting would block forever.
      if (condition()) throw std::logic_error("EventLoop::runWhile: the loop ran out of work");
    }
  }
}

void EventLoop::runWhile(const std::function<bool()>& condition, double limitSeconds,
                         std::string_view waitingFor) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(limitSeconds));
  auto& ctx = context();
  ctx.restart();
  while (condition()) {
    const auto now = Clock::now();
    if (now >= end) {
      throw std::runtime_error("still waiting after " + std::to_string(limitSeconds) + " s for " +
                               std::string(waitingFor));
    }
    // This returns 0 both on timeout and on an empty context. After a timeout, the next round
    // throws the runtime_error, so the logic_error below is left for an empty loop with time
    // remaining.
    if (ctx.run_one_for(end - now) == 0) {
      if (ctx.stopped()) ctx.restart();
      if (detail::TimerQueue::instance().fireDue() > 0) continue;
      if (ctx.poll() > 0) continue;
      if (condition() && Clock::now() < end) {
        throw std::logic_error("EventLoop::runWhile: the loop ran out of work waiting for " +
                               std::string(waitingFor));
      }
    }
  }
}

bool EventLoop::isLoopThread() {
  return context().get_executor().running_in_this_thread();
}

}  // namespace tamrel
