// The Asio side of tasks, continuations and cancellation. Everything here runs on the loop, except
// Waker::wake, which may come from any thread.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/continuation.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer_queue.hpp"
#include "platform/errors/error.hpp"

namespace asio = boost::asio;

namespace tamrel {
namespace detail {
namespace {

// A completion handler of a suspended coroutine, held without naming its type.
class ErasedHandler {
 public:
  virtual ~ErasedHandler() = default;
  virtual void invoke() = 0;
};

// Owns a completion handler. invoke() calls it as an rvalue and leaves it moved-from, so each
// holder is invoked at most once.
template <class Handler>
class HandlerHolder final : public ErasedHandler {
 public:
  explicit HandlerHolder(Handler h) : handler_(std::move(h)) {}
  void invoke() override { std::move(handler_)(); }

 private:
  Handler handler_;
};

template <class Handler>
std::unique_ptr<ErasedHandler> erase(Handler h) {
  return std::make_unique<HandlerHolder<Handler>>(std::move(h));
}

// Resumes the coroutine behind `handler` on a later turn of the loop, never inline: the code that
// completes an operation may itself be inside another coroutine's step.
void postResume(std::unique_ptr<ErasedHandler> handler) {
  // A null handler means another wake already took it, so a repeated or late wake does nothing.
  if (!handler) return;
  asio::post(EventLoop::executor(), [h = std::move(handler)] { h->invoke(); });
}

bool currentlyCancelled(const asio::cancellation_state& state) {
  // Any cancellation type counts, not only terminal.
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::exception_ptr cancellationError() {
  return std::make_exception_ptr(CancellationError());
}

// Flushes stderr so the message is written before abort(); this never returns.
void continuationResumedTwice() {
  std::fputs("Fatal error: a continuation was resumed more than once\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// ---- Waker and suspend -------------------------------------------------------------------------

struct Waker::Impl {
  // Guards the handler, since wake() may run on any thread.
  std::mutex mutex;
  std::unique_ptr<ErasedHandler> handler;
};

void Waker::wake() const {
  std::unique_ptr<ErasedHandler> handler;
  {
    std::lock_guard lock(impl_->mutex);
    // Moving the handler out under the lock lets exactly one wake take it. The resumption is
    // posted after the lock is released.
    handler = std::move(impl_->handler);
  }
  postResume(std::move(handler));
}

// arm() runs during initiation and gets a Waker that shares the handler. The coroutine stays
// suspended until a copy of that Waker calls wake(), which resumes it on a later turn of the loop.
asio::awaitable<void> suspend(std::function<void(Waker)> arm) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&arm](auto handler) {
        auto impl = std::make_shared<Waker::Impl>();
        impl->handler = erase(std::move(handler));
        arm(Waker(std::move(impl)));
      },
      asio::use_awaitable);
}

// ---- Tasks -------------------------------------------------------------------------------------

struct TaskCore {
  // signal feeds the coroutine's cancellation slot. cancelRequested records a cancel made even
  // before the coroutine's first step. started is set by coroutineMain, and finished by the
  // completion handler.
  asio::cancellation_signal signal;
  bool cancelRequested = false;
  bool started = false;
  bool finished = false;
};

std::shared_ptr<TaskCore> makeTaskCore() {
  return std::make_shared<TaskCore>();
}

namespace {

// First frame of every coroutine that platform/async starts. Await points never throw on their
// own when the task is cancelled: cancellation is cooperative. A cancellation requested before
// the coroutine existed is replayed into its Asio cancellation state here.
template <class Core>
asio::awaitable<void> coroutineMain(std::shared_ptr<Core> core, asio::awaitable<void> body) {
  // Without this, an await after cancellation would throw by itself; here only sleep and explicit
  // checks throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  core->started = true;
  // Before started, cancelTask only set the flag, because the slot was not yet bound; the terminal
  // signal is emitted now.
  if (core->cancelRequested) core->signal.emit(asio::cancellation_type::terminal);
  co_await std::move(body);
}

}  // namespace

void launchTask(const std::shared_ptr<TaskCore>& core, asio::awaitable<void> body) {
  // The co_spawn itself is posted, so spawn() returns before the body takes a step, and the slot
  // is bound only then.
  asio::post(EventLoop::executor(), [core, body = std::move(body)]() mutable {
    asio::co_spawn(EventLoop::executor(), coroutineMain(core, std::move(body)),
                   asio::bind_cancellation_slot(core->signal.slot(), [core](std::exception_ptr) {
                     // The body keeps its own outcome; nothing else can fail here.
                     core->finished = true;
                   }));
  });
}

void cancelTask(TaskCore& core) {
  // Repeated cancels and cancels after the end do nothing.
  if (core.finished || core.cancelRequested) return;
  core.cancelRequested = true;
  if (core.started) core.signal.emit(asio::cancellation_type::terminal);
}

bool taskCancelRequested(const TaskCore& core) {
  return core.cancelRequested;
}

// ---- Child coroutines --------------------------------------------------------------------------

namespace {

// Shared by runChild's frame, the parent's cancellation handler, the deadline callback and the
// child's completion handler. done makes callbacks that arrive after the child ends return without
// effect.
struct ChildRun {
  asio::cancellation_signal signal;
  bool cancelRequested = false;
  bool started = false;
  bool done = false;
  bool timedOut = false;
  std::function<void()> onCancel;
  std::optional<TimerQueue::Id> timer;
  std::exception_ptr error;
  std::unique_ptr<ErasedHandler> completion;

  void cancelChild() {
    if (done || cancelRequested) return;
    cancelRequested = true;
    if (started) signal.emit(asio::cancellation_type::terminal);
  }
  void stopTimer() {
    // The id is cleared before cancelling, so the queue is asked to cancel it at most once.
    if (timer) TimerQueue::instance().cancel(*std::exchange(timer, std::nullopt));
  }
};

}  // namespace

// Returns true when the deadline cancelled the child and false when the child ended by itself, or
// rethrows the child's error. Either way the parent resumes only after the child has ended.
asio::awaitable<bool> runChild(asio::awaitable<void> child, std::function<void()> onCancel,
                               std::optional<double> deadline) {
  auto run = std::make_shared<ChildRun>();
  run->onCancel = std::move(onCancel);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The parent is already cancelled: onCancel runs now, and cancelRequested makes coroutineMain
  // cancel the child at its first step. No deadline timer is added (see below).
  if (currentlyCancelled(state)) {
    if (auto handler = std::exchange(run->onCancel, nullptr)) handler();
    run->cancelRequested = true;
  }

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        run->completion = erase(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([run](asio::cancellation_type) {
            // After the child ends, a parent cancellation no longer reaches onCancel, the timer or
            // the child.
            if (run->done) return;
            if (auto h = std::exchange(run->onCancel, nullptr)) h();
            run->stopTimer();
            run->cancelChild();
          });
        }
        if (deadline && !run->cancelRequested) {
          run->timer = TimerQueue::instance().add(*deadline, [run] {
            // Clearing the id first keeps stopTimer from cancelling a timer that has already
            // fired.
            run->timer.reset();
            if (run->done) return;
            // Cancellation is cooperative, so the child may still end with a value or an error.
            // timedOut is checked first below, so that outcome is dropped.
            run->timedOut = true;
            run->cancelChild();
          });
        }
        asio::co_spawn(
            EventLoop::executor(), coroutineMain(run, std::move(child)),
            asio::bind_cancellation_slot(run->signal.slot(), [run](std::exception_ptr e) {
              // Record the outcome, clear onCancel so a late parent cancel does nothing, stop the
              // deadline, then resume the parent on a later turn.
              run->done = true;
              run->error = e;
              run->onCancel = nullptr;
              run->stopTimer();
              postResume(std::move(run->completion));
            }));
      },
      asio::use_awaitable);

  if (run->timedOut) co_return true;
  if (run->error) std::rethrow_exception(run->error);
  co_return false;
}

}  // namespace detail

// ---- Cancellation ------------------------------------------------------------------------------

asio::awaitable<bool> isCancelled() {
  // Reads the awaiting coroutine's own cancellation state; any cancellation type counts.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return detail::currentlyCancelled(state);
}

asio::awaitable<void> checkCancellation() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The cooperative point where a cancelled coroutine chooses to stop by throwing.
  if (detail::currentlyCancelled(state)) throw CancellationError();
  co_return;
}

}  // namespace tamrel
