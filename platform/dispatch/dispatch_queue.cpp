/*
 * Delayed work runs in a coroutine that sleeps, then runs the item; the item keeps that
 * coroutine's Task so that cancel or its destructor can stop the sleep.
 */
#include "platform/dispatch/dispatch_queue.hpp"

#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {

void DispatchWorkItem::cancel() {
  cancelled_ = true;
  if (timer_) timer_.cancel();
}

DispatchWorkItem::~DispatchWorkItem() {
  if (timer_) timer_.cancel();
}

void DispatchWorkItem::perform() {
  if (!cancelled_ && work_) work_();
}

void DispatchQueue::async(std::function<void()> work) const { EventLoop::post(std::move(work)); }

void DispatchQueue::asyncAfter(double seconds, std::shared_ptr<DispatchWorkItem> item) const {
  // A cancelled item never gets a timer.
  if (item->cancelled_) return;
  // The timer holds the item weakly: dropping every other reference drops the work too.
  std::weak_ptr<DispatchWorkItem> weak = item;
  item->timer_ = spawn([weak, seconds]() -> boost::asio::awaitable<void> {
    try {
      co_await tamrel::sleep(seconds);
    } catch (const CancellationError&) {
      // The timer was cancelled, so the item is left untouched.
      co_return;
    }
    // perform checks the flag again, which covers a cancel that arrives after the sleep has ended.
    if (auto item = weak.lock()) item->perform();
  });
}

}  // namespace tamrel
