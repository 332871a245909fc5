#pragma once
// One running task per key that many callers share.
//
//   SharedTaskTable<std::string, Session> enrollment;      // a member of a loop-bound object
//   Session s = co_await enrollment.run(key, [this, keys] { return enroll(keys); });
//
// run() joins the task running under `key`, or starts `make()` as a new one when there is none,
// and awaits its outcome: every caller gets the same value, or the same error. The entry is
// removed as the task ends and before any caller resumes, so a call made after that starts a new
// task. A caller's cancellation ends neither the task nor that caller's wait (Task::value); a
// task is cancelled only through its handle (start(), find()).
//
// start() starts or joins without waiting; find() and contains() look a key up. Like every task
// API, the table is used on the loop's thread. A task that outlives its table runs to its end.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/task.hpp"

namespace tamrel {

template <class Key, class T, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class SharedTaskTable {
  using Entries = std::unordered_map<Key, Task<T>, Hash, Equal>;

 public:
  // The task running under `key`, or a new task running the coroutine that `make()` returns.
  template <class F>
  Task<T> start(const Key& key, F make) {
    if (auto found = entries_->find(key); found != entries_->end()) return found->second;
    Task<T> task = spawn(std::move(make));
    std::weak_ptr<Entries> weak = entries_;
    auto* identity = task.state_.get();
    task.state_->onFinish = [weak, key, identity] {
      auto entries = weak.lock();
      if (!entries) return;
      auto found = entries->find(key);
      if (found != entries->end() && found->second.state_.get() == identity) entries->erase(found);
    };
    entries_->emplace(key, task);
    return task;
  }

  // Joins or starts the task of `key` (see start) and returns its value or throws its error.
  template <class F>
  boost::asio::awaitable<T> run(Key key, F make) {
    Task<T> task = start(key, std::move(make));
    co_return co_await task.value();
  }

  std::optional<Task<T>> find(const Key& key) const {
    auto found = entries_->find(key);
    if (found == entries_->end()) return std::nullopt;
    return found->second;
  }

  bool contains(const Key& key) const { return entries_->contains(key); }
  std::size_t size() const { return entries_->size(); }

 private:
  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
};

}  // namespace tamrel
