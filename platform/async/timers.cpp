// Timers on the process clock: the timer queue, sleep, and the manual-time driver.

#include <cmath>
#include <stdexcept>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/async/manual_time.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/timer_queue.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"

namespace asio = boost::asio;

namespace tamrel {
namespace detail {

// The real timer that wakes the loop at the earliest deadline when the clock runs by itself.
struct TimerQueue::Alarm {
  // armedFor is the deadline the steady timer waits for. generation makes the callback of any
  // earlier arm or cancel return without effect.
  asio::steady_timer timer{EventLoop::context()};
  std::optional<double> armedFor;
  std::uint64_t generation = 0;
};

TimerQueue& TimerQueue::instance() {
  // Lives as long as the loop: never destroyed.
  static auto* queue = new TimerQueue();
  return *queue;
}

TimerQueue::TimerQueue() : alarm_(std::make_unique<Alarm>()) {}
TimerQueue::~TimerQueue() = default;

// Ids only increase, and the map key is (deadline, id), so timers with equal deadlines fire in the
// order they were added: ids 3 and 4 at 5.0 fire 3, then 4.
TimerQueue::Id TimerQueue::add(double deadline, std::function<void()> fire) {
  Id id = nextId_++;
  entries_.emplace(std::pair(deadline, id), std::move(fire));
  // Lets cancel find the map key from the id alone.
  deadlines_.emplace(id, deadline);
  rearm();
  return id;
}

// False for unknown, already fired or already cancelled ids.
bool TimerQueue::cancel(Id id) {
  auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return false;
  entries_.erase(std::pair(found->second, id));
  deadlines_.erase(found);
  rearm();
  return true;
}

std::size_t TimerQueue::fireDue(std::optional<double> uptime) {
  double now = uptime ? *uptime : clock::uptime();
  // Due timers are removed first and fired afterwards, so a callback that adds or cancels timers
  // does not disturb this pass. A timer added by a callback is left for a later call, even if it
  // is already due.
  std::vector<std::function<void()>> due;
  // A deadline equal to now is due: 10.0 fires at uptime 10.0.
  while (!entries_.empty() && entries_.begin()->first.first <= now) {
    auto first = entries_.begin();
    deadlines_.erase(first->first.second);
    due.push_back(std::move(first->second));
    entries_.erase(first);
  }
  for (auto& fire : due) fire();
  rearm();
  return due.size();
}

std::optional<double> TimerQueue::nextDeadline() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.first;
}

void TimerQueue::rearm() {
  auto next = nextDeadline();
  auto clock = clock::current();
  // With no timers left, or a manual clock, any real wait is dropped. The generation bump makes
  // its cancelled callback return.
  if (!next || clock->isManual()) {
    if (alarm_->armedFor) {
      alarm_->armedFor.reset();
      ++alarm_->generation;
      alarm_->timer.cancel();
    }
    return;
  }
  // Already waiting for this same earliest deadline, so the wait is kept.
  if (alarm_->armedFor == next) return;
  alarm_->armedFor = next;
  std::uint64_t generation = ++alarm_->generation;
  // Deadlines are on the process clock; the real timer waits the same span of steady time.
  double wait = std::max(0.0, *next - clock->uptime());
  alarm_->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(wait)));
  // Runs on expiry and on cancel alike (the error code is ignored); only the current generation
  // fires timers. `this` stays valid because the queue is never destroyed.
  alarm_->timer.async_wait([this, generation](const boost::system::error_code&) {
    if (generation != alarm_->generation) return;
    alarm_->armedFor.reset();
    fireDue();
  });
}

// Negative, zero or NaN seconds give a deadline of now, due on the next fireDue.
double deadlineAfter(double seconds) {
  return clock::uptime() + (seconds > 0 ? seconds : 0.0);
}

namespace {

// A sleeping coroutine's timer: completes exactly once, fired or cancelled.
template <class Handler>
struct SleepOp {
  explicit SleepOp(Handler h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
  TimerQueue::Id timer = 0;

  // Resetting the handler makes only the first completion count, and the resumption is posted,
  // never run inline.
  void complete(bool fired) {
    if (!handler) return;
    auto h = std::move(*handler);
    handler.reset();
    asio::post(EventLoop::executor(), [h = std::move(h), fired]() mutable { std::move(h)(fired); });
  }
};

}  // namespace
}  // namespace detail

asio::awaitable<void> sleep(double seconds) {
  auto state = co_await asio::this_coro::cancellation_state;
  // Already cancelled: throws before any timer is added.
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  double deadline = detail::deadlineAfter(seconds);
  bool fired = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<detail::SleepOp<decltype(handler)>>(std::move(handler));
        op->timer = detail::TimerQueue::instance().add(deadline, [op] { op->complete(true); });
        if (slot.is_connected()) {
          slot.assign([op](asio::cancellation_type) {
            // Completes only when the timer was still pending. If it has already fired, the cancel
            // is ignored and the sleep ends normally.
            if (detail::TimerQueue::instance().cancel(op->timer)) op->complete(false);
          });
        }
      },
      asio::use_awaitable);
  if (!fired) throw CancellationError();
}

asio::awaitable<void> sleep(std::chrono::nanoseconds duration) {
  return sleep(std::chrono::duration<double>(duration).count());
}

// ---- ManualTime --------------------------------------------------------------------------------

ManualTime::ManualTime(double now, double uptime)
    : clock_(std::make_shared<ManualClock>(now, uptime)), previous_(clock::install(clock_)) {
  // Drops any real alarm, since the manual clock now decides when timers fire.
  detail::TimerQueue::instance().rearm();
}

ManualTime::~ManualTime() {
  clock::install(previous_);
  // With the previous clock back, a real alarm is armed again for timers still pending.
  detail::TimerQueue::instance().rearm();
}

void ManualTime::runUntilIdle() {
  EventLoop::runUntilIdle();
}

void ManualTime::advance(double seconds) {
  // !(seconds >= 0) also rejects NaN.
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("ManualTime::advance: time only moves forward by a finite amount");
  }
  auto& timers = detail::TimerQueue::instance();
  double target = clock_->uptime() + seconds;
  // Runs ready work first, so timers it adds count toward this advance.
  EventLoop::runUntilIdle();
  // With target 5 and a loop that sleeps 1 s each time, this steps to 1, 2, 3, 4 and 5, firing
  // each deadline and running the work that re-sleeps. A deadline exactly at the target fires.
  while (auto next = timers.nextDeadline()) {
    if (*next > target) break;
    double now = clock_->uptime();
    if (*next > now) clock_->advance(*next - now);
    // Fire by the deadline itself: the clock's sum may round a hair below it.
    timers.fireDue(std::max(*next, clock_->uptime()));
    EventLoop::runUntilIdle();
  }
  double now = clock_->uptime();
  // The rest of the span passes with no timer due, and any work then ready runs.
  if (target > now) clock_->advance(target - now);
  EventLoop::runUntilIdle();
}

std::size_t ManualTime::pendingTimers() const {
  return detail::TimerQueue::instance().size();
}

}  // namespace tamrel
