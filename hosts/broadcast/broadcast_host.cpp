/*
 * Joins a SampleHandler to a CaptureThread and turns the handler's events into printed lines and a
 * running Outcome. Samples go from the capture thread straight into the handler. The handler's
 * finish callback is posted to the event loop and reaches the host only through a weak pointer to
 * self_, so a host that is already gone ignores it. A LoopHold keeps the loop alive from start()
 * until sessionEnded, which also sets over_. Every way of finishing goes through finishBroadcast,
 * whose finishing_ flag lets broadcastFinished run once.
 */
#include "hosts/broadcast/broadcast_host.hpp"

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"

namespace tamrel {

namespace asio = boost::asio;

// The work guard stops the io_context's run from returning for lack of work while frames still
// come from the capture thread; resetting hold_ releases it.
struct BroadcastHost::LoopHold {
  asio::executor_work_guard<asio::io_context::executor_type> guard =
      asio::make_work_guard(EventLoop::context());
};

namespace {

// Strips blanks, tabs and line ends from both ends, so "  pause\n" gives "pause"; text that is all
// white space gives an empty view.
std::string_view trimmed(std::string_view text) {
  const char* space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

BroadcastHost::BroadcastHost(FrameSource source, BroadcastHostOptions options, std::FILE* out,
                             SampleHandler::EngineFactory makeEngine)
    : options_(std::move(options)),
      out_(out),
      handler_(std::make_unique<SampleHandler>(std::move(makeEngine))),
      description_(source.description()),
      self_(std::make_shared<BroadcastHost*>(this)) {
  SampleHandler* handler = handler_.get();
  capture_ = std::make_unique<CaptureThread>(
      std::move(source), options_.framesPerSecond, options_.orientation,
      [handler](const SampleBuffer& sample) {
        handler->processSampleBuffer(sample, SampleBufferType::video);
      });

  // The extension may end the broadcast from the capture thread (the time limit) or the loop.
  handler_->setFinishObserver([weak = std::weak_ptr(self_)](const Error& error) {
    // Posting moves the ending onto the loop thread. self_ dies with the host, so a callback that
    // outlives it finds the weak pointer empty and does nothing.
    EventLoop::post([weak, message = error.message()] {
      if (auto self = weak.lock()) (*self)->extensionEnded(message);
    });
  });
  SampleHandler::Events events;
  events.sessionAdopted = [this](const PhoneScreenSession& session) {
    outcome_.session = session.id;
    std::fprintf(out_, "session %s adopted; its last frame number is %lld\n", session.id.c_str(),
                 static_cast<long long>(session.sequence));
  };
  events.frameSent = [this](std::int64_t sequence, std::size_t bytes, bool accepted) {
    ++outcome_.sent;
    if (accepted) {
      ++outcome_.accepted;
      outcome_.cause.reset();  // what failed before has mended
    }
    std::fprintf(out_, "frame %lld sent: %zu-byte JPEG, %s\n", static_cast<long long>(sequence),
                 bytes, accepted ? "accepted" : "not accepted");
    // Checked after sent is counted, so with frames = 3 the third sent frame finishes the
    // broadcast; later frames hit finishBroadcast's guard.
    if (options_.frames && outcome_.sent >= *options_.frames) finishBroadcast();
  };
  events.sessionEnded = [this] {
    std::fprintf(out_, "broadcast finished: %lld frames sent, %lld accepted\n",
                 static_cast<long long>(outcome_.sent), static_cast<long long>(outcome_.accepted));
    // over_ ends the caller's runWhile, and dropping the hold lets the loop run out of work.
    over_ = true;
    hold_.reset();
  };
  events.requestFailed = [this](const std::string& cause) { outcome_.cause = cause; };
  handler_->setEvents(std::move(events));
}

BroadcastHost::~BroadcastHost() {
  // No sample may reach the handler once it is gone.
  capture_->stop();
}

void BroadcastHost::start() {
  // A second start, or a start once the session has ended, does nothing.
  if (hold_ || over_) return;
  hold_ = std::make_unique<LoopHold>();
  std::fprintf(out_, "broadcast started: %s at %g frames a second\n", description_.c_str(),
               options_.framesPerSecond);
  handler_->broadcastStarted(std::nullopt);
  capture_->start();
  if (options_.timeLimit) {
    // The timer holds only a weak pointer, so it never keeps the host alive. If finishing has
    // already begun when the sleep ends, it records no error.
    spawn([weak = std::weak_ptr(self_), limit = *options_.timeLimit]() -> asio::awaitable<void> {
      co_await sleep(limit);
      auto self = weak.lock();
      if (!self || (*self)->finishing_) co_return;
      (*self)->outcome_.error =
          "the broadcast did not finish within " + std::to_string(limit) + " s";
      std::fprintf((*self)->out_, "giving up: %s\n", (*self)->outcome_.error->c_str());
      (*self)->finishBroadcast();
    });
  }
}

bool BroadcastHost::command(std::string_view line) {
  std::string_view word = trimmed(line);
  if (word == "pause" || word == "resume") {
    const bool pause = word == "pause";
    // Once finishing, pause and resume still count as commands but change nothing.
    if (finishing_) return true;
    capture_->setPaused(pause);
    if (pause) {
      handler_->broadcastPaused();
    } else {
      handler_->broadcastResumed();
    }
    std::fprintf(out_, "%s\n", pause ? "paused" : "resumed");
    return true;
  }
  if (word == "finish") {
    finishBroadcast();
    return true;
  }
  return false;
}

int BroadcastHost::exitStatus() const {
  // Any recorded error or unaccepted frame fails: 10 sent with 9 accepted gives 1, and so do 3
  // sent when 5 were asked for.
  if (outcome_.error || outcome_.accepted != outcome_.sent) return 1;
  if (options_.frames && outcome_.sent < *options_.frames) return 1;
  return 0;
}

void BroadcastHost::finishBroadcast() {
  if (finishing_) return;
  // Set before the capture stops, so a frame count or time limit that arrives meanwhile cannot
  // call broadcastFinished again.
  finishing_ = true;
  capture_->stop();
  handler_->broadcastFinished();
}

void BroadcastHost::extensionEnded(const std::string& message) {
  // The extension's message is for the user of the phone; the cause after it is for whoever
  // runs the host.
  std::string shown = message;
  if (outcome_.cause) shown += " (cause: " + *outcome_.cause + ")";
  // An earlier error, such as the time limit's, is kept and not replaced by the extension's
  // message.
  if (!outcome_.error) outcome_.error = shown;
  std::fprintf(out_, "the extension ended the broadcast: %s\n", shown.c_str());
  finishBroadcast();
}

}  // namespace tamrel
