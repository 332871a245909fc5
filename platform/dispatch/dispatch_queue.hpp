#pragma once
// A serial dispatch queue and its delayed work items, on the process's event loop. The loop runs
// one handler at a time on the main thread, so every queue is serial and all queues of the
// process share that order; a queue keeps its label for logs and reports.
//
//   DispatchQueue queue("tamrel.local-automation.packets");
//   queue.async([] { ... });                                   // a later turn of the loop
//   auto item = std::make_shared<DispatchWorkItem>([] { ... });
//   queue.asyncAfter(30.0, item);                              // on the process clock
//   item->cancel();                                            // it will not run

#include <functional>
#include <memory>
#include <string>

#include "platform/async/task.hpp"

namespace tamrel {

class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(std::function<void()> work) : work_(std::move(work)) {}
  // An item that nobody holds can never run: its timer is cancelled with it.
  ~DispatchWorkItem();
  DispatchWorkItem(const DispatchWorkItem&) = delete;
  DispatchWorkItem& operator=(const DispatchWorkItem&) = delete;
  // The item will not run (also when it is already scheduled); no effect once it ran.
  void cancel();
  bool isCancelled() const noexcept { return cancelled_; }
  // Runs the work unless cancelled.
  void perform();

 private:
  friend class DispatchQueue;
  std::function<void()> work_;
  bool cancelled_ = false;
  Task<void> timer_;
};

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const noexcept { return label_; }

  // Runs `work` on a later turn of the loop. Safe from any thread.
  void async(std::function<void()> work) const;
  // Runs `item` once `seconds` have passed on the process clock (uptime), unless it is cancelled
  // first. Used on the loop's thread.
  void asyncAfter(double seconds, std::shared_ptr<DispatchWorkItem> item) const;

 private:
  std::string label_;
};

}  // namespace tamrel
