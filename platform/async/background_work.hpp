#pragma once
// Work that a program finishes before it exits: tasks started in the background that nobody
// awaits but whose effect reaches beyond the process (a release sent to the service, a routing
// state saved to the keychain, a conversation's activation sent to the workspace).
//
//   spawn(background("admission release", [this, id] { return release(id); }));
//   table.start(key, background("catalogue refresh of contexts", [this] { return refresh(); }));
//
//   int main() {
//     ...                                 // the objects the tasks use are alive here
//     int status = run();
//     finishBackgroundWork();              // at most 10 s, then one line names what was left
//     return status;
//   }
//
// background() wraps the callable that spawn() or SharedTaskTable::start() takes. The work is
// noted from that moment until the coroutine the callable made has ended, whatever its outcome,
// so a program that drives the loop until no note is left has let every such task finish. The
// notes are the loop thread's, like every task API.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// Notes one piece of background work from construction until destruction. Moving hands the
// note over; a moved-from object notes nothing.
class BackgroundNote {
 public:
  explicit BackgroundNote(std::string what);
  ~BackgroundNote();
  BackgroundNote(BackgroundNote&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  BackgroundNote& operator=(BackgroundNote&& other) noexcept;
  BackgroundNote(const BackgroundNote&) = delete;
  BackgroundNote& operator=(const BackgroundNote&) = delete;

 private:
  std::size_t id_;
};

// A callable that makes the coroutine `make` makes, noted as background work named `what`.
template <class F>
class BackgroundWork {
 public:
  BackgroundWork(std::string what, F make) : note_(std::move(what)), make_(std::move(make)) {}
  auto operator()() { return make_(); }

 private:
  BackgroundNote note_;
  F make_;
};

template <class F>
BackgroundWork<F> background(std::string what, F make) {
  return BackgroundWork<F>(std::move(what), std::move(make));
}

// What is noted now, oldest first.
std::vector<std::string> backgroundWorkUnderWay();

// Drives the event loop on this thread until no background work is noted or `limitSeconds` have
// passed on the process clock (platform/clock: real time unless a clock was installed, and never
// more than that span of real time), or the loop has nothing left that could end it, and returns
// what was left. When something was left it also writes one line to standard error: the
// program's name and what it leaves unfinished. For a program's main, after its own work and
// before it tears down what the background tasks use.
std::vector<std::string> finishBackgroundWork(double limitSeconds = 10);

}  // namespace tamrel
