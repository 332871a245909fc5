#include "extensions/broadcast/sample_handler.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client/api.hpp"
#include "core/model/core_records.hpp"
#include "extensions/broadcast/frame_encoding.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/base64.hpp"

namespace tamrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view currentSessionPath = "phone/screen/current";
constexpr std::string_view framePath = "phone/screen/frame";
constexpr std::string_view stopPath = "phone/screen/stop";

// What a failed request threw, as a host shows it.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

RequestOptions post(boost::json::object body) {
  RequestOptions options;
  options.method = "POST";
  options.json = std::move(body);
  return options;
}

}  // namespace

SampleHandler::SampleHandler(EngineFactory makeEngine)
    : makeEngine_(makeEngine ? std::move(makeEngine)
                             : EngineFactory([] { return std::make_shared<API>(); })),
      imageContext_(ImageContextOptions{.cacheIntermediates = false}),
      started_(clock::now()),
      self_(std::make_shared<SampleHandler*>(this)) {}

SampleHandler::~SampleHandler() = default;

// ---- Callbacks of the system ----

void SampleHandler::broadcastStarted(const std::optional<boost::json::object>&) {
  // The 600-second limit counts from here.
  started_.store(clock::now());
  EventLoop::post([weak = std::weak_ptr(self_)] {
    if (auto self = weak.lock()) (*self)->beginSession();
  });
}

void SampleHandler::broadcastPaused() {
  setPaused(true);
}

void SampleHandler::broadcastResumed() {
  setPaused(false);
}

void SampleHandler::broadcastFinished() {
  {
    std::lock_guard guard(lock_);
    ended_ = true;
  }
  EventLoop::post([weak = std::weak_ptr(self_)] {
    if (auto self = weak.lock()) (*self)->endSession();
  });
}

void SampleHandler::processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) {
  if (type != SampleBufferType::video) return;
  const double uptime = clock::uptime();
  {
    std::lock_guard guard(lock_);
    if (ended_ || paused_ || busy_ || uptime - lastFrame_ < frameInterval) return;
    busy_ = true;
    lastFrame_ = uptime;
  }
  // The frame has taken its turn; from here every way out ends that turn.
  if (clock::now() - started_.load() >= broadcastTimeLimit) {
    endFrame();
    finish(timeLimitMessage);
    return;
  }
  if (!sample.imageBuffer) {
    endFrame();
    return;
  }
  encodeFrame(sample);
}

// ---- Operations ----

void SampleHandler::setPaused(bool paused) {
  std::lock_guard guard(lock_);
  paused_ = paused;
}

void SampleHandler::finish(std::string_view message) {
  {
    std::lock_guard guard(lock_);
    ended_ = true;
  }
  finishBroadcastWithError(
      Error(std::string(screenShareErrorDomain), screenShareErrorCode, std::string(message)));
}

void SampleHandler::encodeFrame(const SampleBuffer& sample) {
  std::optional<std::vector<std::uint8_t>> jpeg =
      encodeFrameJPEG(imageContext_, jpegEncoder_, sample.imageBuffer,
                      sample.attachment(videoSampleOrientationKey));
  if (!jpeg) {
    endFrame();
    return;
  }
  // The frame stays busy until its upload ends.
  EventLoop::post([weak = std::weak_ptr(self_), jpeg = std::move(*jpeg)]() mutable {
    if (auto self = weak.lock()) (*self)->upload(std::move(jpeg));
  });
}

void SampleHandler::upload(std::vector<std::uint8_t> jpeg) {
  // A start that has not finished, or failed, leaves nothing to send with.
  if (!api_) {
    endFrame();
    return;
  }
  std::optional<FrameRequest> request = frameRequest(jpeg);
  if (!request) return;
  spawn([weak = std::weak_ptr(self_),
         request = std::move(*request)]() mutable -> asio::awaitable<void> {
    // The body goes out with the request; the request keeps what its outcome needs.
    auto sent = request.api->request<AcceptedFrame>(std::string(framePath),
                                                    post(std::exchange(request.body, {})));
    bool accepted = false;
    std::optional<std::string> cause;
    try {
      co_await std::move(sent);
      accepted = true;
    } catch (...) {
      // Any failure, an undecodable answer included, counts against the session.
      cause = describe(std::current_exception());
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (cause) (*self)->requestFailed(*cause);
    (*self)->frameSent(request, accepted);
  });
}

void SampleHandler::endFrame() {
  std::lock_guard guard(lock_);
  busy_ = false;
}

// ---- Start ----

void SampleHandler::beginSession() {
  spawn([weak = std::weak_ptr(self_), api = makeEngine_()]() -> asio::awaitable<void> {
    std::optional<PhoneScreenEnvelope> envelope;
    std::optional<std::string> cause;
    // Made outside the try block: GCC 12 destroys temporaries of a co_await expression inside
    // a try block twice.
    auto loaded = api->loadSession();
    RequestOptions fresh;
    fresh.fresh = true;
    try {
      co_await std::move(loaded);
      auto current = api->request<PhoneScreenEnvelope>(std::string(currentSessionPath), fresh);
      envelope = co_await std::move(current);
    } catch (...) {
      cause = describe(std::current_exception());
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (cause) (*self)->requestFailed(*cause);
    if (!envelope) {
      (*self)->sessionUnavailable();
    } else {
      (*self)->adoptSession(api, envelope->session);
    }
  });
}

void SampleHandler::sessionUnavailable() {
  finish(noSessionMessage);
}

bool SampleHandler::adoptSession(std::shared_ptr<API> api,
                                 const std::optional<PhoneScreenSession>& session) {
  if (!session || !(clock::now() < session->expires)) {
    finish(noSessionMessage);
    return false;
  }
  {
    std::lock_guard guard(lock_);
    // A broadcast that ended while the session was fetched keeps neither.
    if (ended_) return false;
  }
  api_ = std::move(api);
  session_ = session;
  sequence_ = session->sequence;
  ++sessionGeneration_;
  if (events_.sessionAdopted) events_.sessionAdopted(*session_);
  return true;
}

// ---- Upload ----

std::optional<SampleHandler::FrameRequest> SampleHandler::frameRequest(
    std::span<const std::uint8_t> jpeg) {
  if (!session_) {
    endFrame();
    return std::nullopt;
  }
  {
    std::lock_guard guard(lock_);
    if (ended_ || paused_) {
      busy_ = false;
      return std::nullopt;
    }
  }
  // A session whose numbers are used up can take no more frames, as if it had expired; a
  // wrapped or repeated number would be taken for an old frame.
  if (!(clock::now() < session_->expires) ||
      sequence_ == std::numeric_limits<std::int64_t>::max()) {
    finish(sessionExpiredMessage);
    endFrame();
    return std::nullopt;
  }
  // The number is taken before sending: a failed upload does not give it back.
  ++sequence_;
  FrameRequest request;
  request.api = api_;
  request.sessionGeneration = sessionGeneration_;
  request.sequence = sequence_;
  request.jpegBytes = jpeg.size();
  request.body["id"] = session_->id;
  request.body["sequence"] = sequence_;
  request.body["jpeg"] = base64Encode(jpeg);
  return request;
}

void SampleHandler::frameSent(const FrameRequest& request, bool accepted) {
  // An outcome for a session that was cleared or replaced meanwhile says nothing about the
  // live one.
  if (request.sessionGeneration == sessionGeneration_) {
    if (accepted) {
      failures_ = 0;
    } else if (++failures_ >= failedUploadLimit) {
      finish(uploadsFailedMessage);
    }
  }
  endFrame();
  if (events_.frameSent) events_.frameSent(request.sequence, request.jpegBytes, accepted);
}

// ---- Stop ----

std::optional<SampleHandler::StopRequest> SampleHandler::stopRequest() const {
  if (!session_) return std::nullopt;
  StopRequest request;
  request.api = api_;
  request.body["id"] = session_->id;
  return request;
}

void SampleHandler::endSession() {
  std::optional<StopRequest> stop = stopRequest();
  if (!stop || !stop->api) {
    forgetSession();
    if (events_.sessionEnded) events_.sessionEnded();
    return;
  }
  spawn([weak = std::weak_ptr(self_), stop = std::move(*stop)]() -> asio::awaitable<void> {
    auto stopped = stop.api->request<std::optional<Empty>>(std::string(stopPath), post(stop.body));
    try {
      co_await std::move(stopped);
    } catch (...) {
      // The service drops a session it hears no more from; nothing to do here.
    }
    auto self = weak.lock();
    if (!self) co_return;
    (*self)->forgetSession();
    if ((*self)->events_.sessionEnded) (*self)->events_.sessionEnded();
  });
}

void SampleHandler::requestFailed(const std::string& cause) {
  if (events_.requestFailed) events_.requestFailed(cause);
}

void SampleHandler::setEvents(Events events) {
  events_ = std::move(events);
}

void SampleHandler::forgetSession() {
  session_.reset();
  api_.reset();
  ++sessionGeneration_;
}

SampleHandler::Snapshot SampleHandler::snapshot() const {
  Snapshot s;
  {
    std::lock_guard guard(lock_);
    s.busy = busy_;
    s.paused = paused_;
    s.ended = ended_;
    s.lastFrame = lastFrame_;
  }
  s.started = started_.load();
  if (session_) s.sessionID = session_->id;
  s.sequence = sequence_;
  s.failures = failures_;
  return s;
}

}  // namespace tamrel
