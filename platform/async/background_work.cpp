#include "platform/async/background_work.hpp"

#include <errno.h>

#include <cstdio>
#include <exception>
#include <map>

#include "platform/async/event_loop.hpp"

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
  try {
    EventLoop::runWhile([] { return !notes().open.empty(); }, limitSeconds,
                        "background work to finish");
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
