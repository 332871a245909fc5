#pragma once
// Internal to platform/async: the deadlines of sleep() and withTimeout(), kept on the process
// clock's uptime. With a real clock one Asio steady timer wakes the loop at the earliest
// deadline; with a manual clock nothing fires until time is advanced and the loop is driven
// (EventLoop::runUntilIdle, ManualTime). Used on the loop's thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tamrel::detail {

class TimerQueue {
 public:
  using Id = std::uint64_t;

  static TimerQueue& instance();

  // Calls `fire` once the uptime reaches `deadline`, unless cancelled first.
  Id add(double deadline, std::function<void()> fire);
  // True when the timer was still pending (it will then never fire).
  bool cancel(Id id);
  // Fires, in deadline order, every timer due by the process clock (or by `uptime` when given).
  std::size_t fireDue(std::optional<double> uptime = std::nullopt);
  std::optional<double> nextDeadline() const;
  std::size_t size() const { return deadlines_.size(); }
  // Re-reads the process clock's kind and re-arms the real timer accordingly.
  void rearm();

 private:
  TimerQueue();
  ~TimerQueue();

  struct Alarm;
  std::map<std::pair<double, Id>, std::function<void()>> entries_;
  std::unordered_map<Id, double> deadlines_;
  Id nextId_ = 1;
  std::unique_ptr<Alarm> alarm_;
};

}  // namespace tamrel::detail
