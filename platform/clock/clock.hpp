#pragma once
// The process's clocks: wall-clock time as seconds since 1970 in a double, and uptime, monotonic
// seconds since an arbitrary origin (for measuring durations and arming timers).
//
//   double t = tamrel::clock::now();        // 1.7e9-ish; may jump when the system time is set
//   double u = tamrel::clock::uptime();     // never goes back
//
// Both read the process clock, a SystemClock unless another one was installed. Install a clock
// before anything reads it (a host at start-up, a test in its set-up):
//
//   auto manual = std::make_shared<tamrel::ManualClock>();
//   auto previous = tamrel::clock::install(manual);
//   manual->advance(30);                    // both clocks move 30 s, instantly
//
// Timers of platform/async (sleep, withTimeout) run on the process clock's uptime; with a
// ManualClock installed they fire only when time is advanced (see platform/async/manual_time.hpp).
// Every function here may be called from any thread.

#include <memory>
#include <mutex>

namespace tamrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since 1970-01-01T00:00:00Z.
  virtual double now() const = 0;
  // Monotonic seconds since an arbitrary origin.
  virtual double uptime() const = 0;
  // True for a clock that moves only when told to: timers then wait for it instead of real time.
  virtual bool isManual() const { return false; }
};

// The operating system's clocks (CLOCK_REALTIME and CLOCK_MONOTONIC).
class SystemClock final : public Clock {
 public:
  double now() const override;
  double uptime() const override;
};

// The system's clocks with the wall clock set to another time: it shows `now` when made and runs
// on from there in real time, as a phone whose time the user set by hand. Hosts that draw at a
// given moment (a picture that must come out the same on every run) install one at start.
class SetClock final : public Clock {
 public:
  explicit SetClock(double now);

  double now() const override;
  double uptime() const override;

 private:
  SystemClock system_;
  double offset_;
};

// A clock that stands still until advanced; for deterministic tests of time-outs and throttles.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double now = 1'700'000'000.0, double uptime = 1'000.0);

  double now() const override;
  double uptime() const override;
  bool isManual() const override { return true; }

  // Moves wall clock and uptime forward together; a negative amount is refused
  // (std::invalid_argument).
  void advance(double seconds);
  // Sets the wall clock alone, forwards or backwards, as when the user changes the system time.
  void setNow(double now);

 private:
  mutable std::mutex mutex_;
  double now_;
  double uptime_;
};

namespace clock {

// Wall-clock seconds since 1970 of the process clock.
double now();
// Uptime of the process clock.
double uptime();
// The process clock.
std::shared_ptr<Clock> current();
// Makes `clock` the process clock and returns the previous one. A null clock restores a
// SystemClock.
std::shared_ptr<Clock> install(std::shared_ptr<Clock> clock);

}  // namespace clock
}  // namespace tamrel
