#include "platform/async/background_work.hpp"

#include <errno.h>

#include <cstdio>
#include <exception>
#include <map>

#include "platform/async/event_loop.hpp"
#include "platform/clock/clock.hpp"

namespace tamrel {

namespace {

// Notes by number: numbers only grow, so the map's order is the order the work started in.
struct Notes {
  std::size_t next = 1;
  std::map<std::size_t, std::string> open;
};

Notes& notes() {
  // Never destroyed: a task's frame may end after static destruction began.
  static auto* instance = new Notes();
  return *instance;
}

}  // namespace

BackgroundNote::BackgroundNote(std::string what) : id_(notes().next++) {
  notes().open.emplace(id_, std::move(what));
}

BackgroundNote::~BackgroundNote() {
  if (id_ != 0) notes().open.erase(id_);
}

BackgroundNote& BackgroundNote::operator=(BackgroundNote&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) notes().open.erase(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

std::vector<std::string> backgroundWorkUnderWay() {
  std::vector<std::string> out;
  for (const auto& [id, what] : notes().open) out.push_back(what);
  return out;
}

std::vector<std::string> finishBackgroundWork(double limitSeconds) {
  // The bound is on the process clock, as every deadline of the loop's tasks is. The same span
  // of real time bounds the wait as well, for a clock that moves only when told to (a test's)
  // while the work waits for something else.
  const double end = clock::uptime() + limitSeconds;
  try {
    EventLoop::runWhile([end] { return !notes().open.empty() && clock::uptime() < end; },
                        limitSeconds, "background work to finish");
  } catch (const std::exception&) {
    // The bound passed, or what is left waits for something that no longer happens: said below.
  }
  std::vector<std::string> left = backgroundWorkUnderWay();
  if (!left.empty()) {
    std::string line;
    for (const std::string& what : left) line += (line.empty() ? "" : ", ") + what;
    std::fprintf(stderr, "%s: background work left unfinished at exit: %s\n",
                 program_invocation_short_name, line.c_str());
    std::fflush(stderr);
  }
  return left;
}

}  // namespace tamrel
