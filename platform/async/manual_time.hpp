#pragma once
// Deterministic time for tests: a ManualClock installed as the process clock, and a driver that
// steps the event loop through it.
//
//   tamrel::ManualTime time;                       // installs the clock; restores the old one
//   auto t = tamrel::spawn(tamrel::sleep(5.0));
//   time.advance(4.9);                             // t still sleeps
//   time.advance(0.1);                             // t has finished
//
// advance() moves the clock forward in steps, one timer deadline at a time, and after every
// step runs all the work that became ready, so a loop that sleeps 1 s in a row wakes five times
// in advance(5) and sees the clock at each of its deadlines. No real time passes. Use it on the
// thread that drives the loop; other threads' posts are run when they have arrived.

#include <cstddef>
#include <memory>

#include "platform/clock/clock.hpp"

namespace tamrel {

class ManualTime {
 public:
  explicit ManualTime(double now = 1'700'000'000.0, double uptime = 1'000.0);
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  ManualClock& clock() { return *clock_; }

  // Runs the ready work and due timers until nothing is ready, without moving the clock.
  void runUntilIdle();
  // Moves the clock `seconds` forward (>= 0), firing timers in deadline order and running the
  // work each one makes ready.
  void advance(double seconds);
  // Timers (sleeps, deadlines) not yet fired.
  std::size_t pendingTimers() const;

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace tamrel
