// The relay request gate: queue, grants, cancellation of waiters, and the background test of a
// request URL.

#include "core/client/relay_request_gate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tamrel {

namespace {

// Paths of background traffic: claims, heartbeats, chunk and screenshot uploads, screen frames.
constexpr std::array<std::string_view, 5> backgroundSuffixes = {
    "/claim", "/heartbeat", "/asset-transfer/chunk", "/screenshot-save/image", "/screen/frame"};

// The whole text as a decimal floating-point number, nothing skipped before or after it.
std::optional<double> strictNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RelayRequestGate::RelayRequestGate(int limit) : state_(std::make_shared<State>()) {
  state_->limit = limit;
}

int RelayRequestGate::backgroundCeiling() const {
  return backgroundCeilingOf(*state_);
}

int RelayRequestGate::backgroundCeilingOf(const State& state) {
  return std::max(state.limit - 2, 1);
}

boost::asio::awaitable<void> RelayRequestGate::acquire(bool background) {
  // 1. A caller cancelled already is not queued.
  bool cancelled = co_await isCancelled();
  if (cancelled) throw CancellationError();

  // A caller that the queue would grant as soon as it joined (nobody waits and its class has
  // room) takes its place here, in the same turn, instead of being queued and resumed; it never
  // waits, so it needs no identifier.
  if (takeFreePlace(*state_, background)) co_return;

  // 2 and 3. The waiter's identifier, and a handler that withdraws it when the caller is
  // cancelled. The handler only starts a task: the gate itself is touched on a later turn.
  const UUID id = UUID::make();
  std::weak_ptr<State> weak = state_;
  auto onCancel = [weak, id] {
    spawn([weak, id]() -> boost::asio::awaitable<void> {
      if (auto state = weak.lock()) RelayRequestGate::cancelIn(*state, id);
      co_return;
    });
  };

  // 4. Queue, unless cancelled by now, and hand out free places.
  auto wait = [](std::shared_ptr<State> state, UUID id,
                 bool background) -> boost::asio::awaitable<void> {
    bool cancelledNow = co_await isCancelled();
    co_await withContinuation<void>([&](Continuation<void> continuation) {
      if (cancelledNow) {
        continuation.resumeThrowing(CancellationError());
        return;
      }
      state->waiting.push_back(Waiter{id, std::move(continuation), background});
      RelayRequestGate::grantIn(*state);
    });
  };

  // 5. Returns or throws as resumed; the handler is removed on the way out.
  co_await withCancellationHandler(wait(state_, id, background), std::move(onCancel));
}

void RelayRequestGate::cancel(const UUID& id) {
  cancelIn(*state_, id);
}

void RelayRequestGate::cancelIn(State& state, const UUID& id) {
  auto found = std::find_if(state.waiting.begin(), state.waiting.end(),
                            [&](const Waiter& w) { return w.id == id; });
  // Granted already: the caller holds a place and run() checks its cancellation.
  if (found == state.waiting.end()) return;
  Continuation<void> continuation = std::move(found->continuation);
  state.waiting.erase(found);
  continuation.resumeThrowing(CancellationError());
}

void RelayRequestGate::grant() {
  grantIn(*state_);
}

void RelayRequestGate::grantIn(State& state) {
  while (state.active < state.limit) {
    auto& waiting = state.waiting;
    auto foreground =
        std::find_if(waiting.begin(), waiting.end(), [](const Waiter& w) { return !w.background; });
    auto background = waiting.end();
    if (!waiting.empty() && state.backgroundActive < backgroundCeilingOf(state))
      background = std::find_if(waiting.begin(), waiting.end(),
                                [](const Waiter& w) { return w.background; });

    auto chosen = waiting.end();
    if (background != waiting.end() &&
        (foreground == waiting.end() || state.foregroundBurst >= foregroundRun))
      chosen = background;
    else if (foreground != waiting.end())
      chosen = foreground;
    else
      return;

    Waiter waiter = std::move(*chosen);
    waiting.erase(chosen);
    occupy(state, waiter.background);
    waiter.continuation.resume();
  }
}

void RelayRequestGate::occupy(State& state, bool background) {
  ++state.active;
  if (background) {
    ++state.backgroundActive;
    state.foregroundBurst = 0;
  } else {
    ++state.foregroundBurst;
  }
}

bool RelayRequestGate::takeFreePlace(State& state, bool background) {
  if (!state.waiting.empty() || state.active >= state.limit) return false;
  if (background && state.backgroundActive >= backgroundCeilingOf(state)) return false;
  occupy(state, background);
  return true;
}

void RelayRequestGate::release(bool background) {
  --state_->active;
  if (background) --state_->backgroundActive;
  grantIn(*state_);
}

bool RelayRequestGate::isBackground(const std::optional<URL>& url) {
  if (!url) return false;

  std::string wait = "0";
  if (auto items = url->queryItems()) {
    auto found = std::find_if(items->begin(), items->end(),
                              [](const URLQueryItem& item) { return item.name == "wait"; });
    if (found != items->end() && found->value) wait = *found->value;
  }
  std::optional<double> seconds = strictNumber(wait);
  if (seconds && *seconds > 0) return true;

  std::string path = url->path();
  return std::any_of(backgroundSuffixes.begin(), backgroundSuffixes.end(),
                     [&](std::string_view suffix) { return path.ends_with(suffix); });
}

}  // namespace tamrel
