#pragma once
// What the routing tests share: running the event loop until something happened that no
// awaited operation reports (a detached task's request reaching the double, a task ending), and a
// device of a numeric account (the form delegate certificates carry) enrolled with the double.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {

// Wall-clock time that stands still (so that an expiry can sit exactly on the bound) while
// uptime, which the network's timers run on, goes on.
class FrozenWallClock final : public Clock {
 public:
  explicit FrozenWallClock(double now) : now_(now) {}
  double now() const override { return now_; }
  double uptime() const override { return system_.uptime(); }

 private:
  double now_;
  SystemClock system_;
};

// Runs the loop until `done` holds or `limit` has passed; a ticking timer keeps the loop from
// blocking with nothing to wake it. The limit only ends a wait for what never comes: it is many
// times what anything takes on a loaded machine.
inline void runLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto over = [&] { return done() || std::chrono::steady_clock::now() >= deadline; };
  Task<void> ticker = spawn([&]() -> boost::asio::awaitable<void> {
    while (!over()) co_await tamrel::sleep(0.005);
  });
  EventLoop::runWhile([&] { return !over(); });
  runUntilComplete(ticker.value());
}

// Runs the loop for `duration`, whatever happens.
inline void runLoopFor(std::chrono::milliseconds duration) {
  runLoopUntil([] { return false; }, duration);
}

inline const std::string numericAccount = "1234567";

class NumericAccountCase : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    device = TestDevice::make(numericAccount);
    storeConnection(device.record);
    service->addDevice(device.registration());
    enroll();
  }
};

}  // namespace tamrel::testing
