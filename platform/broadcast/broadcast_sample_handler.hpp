#pragma once
// The base of a broadcast upload handler. The system (a host program here) creates one handler
// per broadcast and calls its callbacks, each on a thread of its own choosing; samples arrive on
// the system's sample thread, one at a time:
//
//   broadcastStarted(setup)   the user started the broadcast
//   broadcastPaused()         the user paused it (no samples until resumed)
//   broadcastResumed()
//   broadcastFinished()       the user or the system ended it
//   processSampleBuffer(s, t) one sample of the screen or of audio
//
// The handler ends the broadcast itself with finishBroadcastWithError: the system shows the
// error's message to the user and stops the broadcast. The system receives that call through
// the observer it installed before starting the handler.

#include <functional>
#include <mutex>
#include <optional>

#include <boost/json/object.hpp>

#include "platform/broadcast/sample_buffer.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {

class BroadcastSampleHandler {
 public:
  BroadcastSampleHandler() = default;
  virtual ~BroadcastSampleHandler() = default;
  BroadcastSampleHandler(const BroadcastSampleHandler&) = delete;
  BroadcastSampleHandler& operator=(const BroadcastSampleHandler&) = delete;

  // The setup information that the broadcast picker passed, if any.
  virtual void broadcastStarted(const std::optional<boost::json::object>& setupInfo) {}
  virtual void broadcastPaused() {}
  virtual void broadcastResumed() {}
  virtual void broadcastFinished() {}
  virtual void processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) {}

  // Ends the broadcast with `error`, whose message the user is shown. May be called from any
  // thread; the observer is called on the calling thread, without any lock of the handler held.
  void finishBroadcastWithError(const Error& error);

  // Installed by the system before the first callback.
  using FinishObserver = std::function<void(const Error&)>;
  void setFinishObserver(FinishObserver observer);

 private:
  std::mutex observerLock_;
  FinishObserver observer_;
};

}  // namespace tamrel
