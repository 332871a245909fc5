/*
 * Keeps the process clock as a shared pointer in an atomic, starting as a SystemClock; clock::now
 * and clock::uptime load it on each call, so install swaps it for every thread at once. SetClock
 * adds an offset, fixed when it is made, to the system's wall clock, and ManualClock changes only
 * through advance and setNow, under its mutex.
 */
#include "platform/clock/clock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace tamrel {
namespace {

template <class Duration>
double toSeconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

std::atomic<std::shared_ptr<Clock>>& processClock() {
  static std::atomic<std::shared_ptr<Clock>> clock{std::make_shared<SystemClock>()};
  return clock;
}

}  // namespace

double SystemClock::now() const {
  return toSeconds(std::chrono::system_clock::now().time_since_epoch());
}

double SystemClock::uptime() const {
  return toSeconds(std::chrono::steady_clock::now().time_since_epoch());
}

// SetClock(100) made when the system reads 1000 keeps -900, so five seconds later now() returns
// 105.
SetClock::SetClock(double now) : offset_(now - system_.now()) {}

double SetClock::now() const {
  return system_.now() + offset_;
}

double SetClock::uptime() const {
  return system_.uptime();
}

ManualClock::ManualClock(double now, double uptime) : now_(now), uptime_(uptime) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

void ManualClock::advance(double seconds) {
  // The negated test also refuses NaN, for which seconds >= 0 is false.
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("ManualClock::advance: time only moves forward by a finite amount");
  }
  std::lock_guard lock(mutex_);
  now_ += seconds;
  uptime_ += seconds;
}

void ManualClock::setNow(double now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

namespace clock {

double now() {
  return processClock().load()->now();
}

double uptime() {
  return processClock().load()->uptime();
}

std::shared_ptr<Clock> current() {
  return processClock().load();
}

std::shared_ptr<Clock> install(std::shared_ptr<Clock> clock) {
  // Keeps the process clock non-null, which now() and uptime() rely on when they call through it.
  if (!clock) clock = std::make_shared<SystemClock>();
  return processClock().exchange(std::move(clock));
}

}  // namespace clock
}  // namespace tamrel
