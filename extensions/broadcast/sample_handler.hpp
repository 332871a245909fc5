#pragma once
// The screen broadcast's handler. The system creates it when the user starts a broadcast and
// drives it through the callbacks of BroadcastSampleHandler. It lets at most one video frame
// through every 3 seconds, for at most 600 seconds, turns it upright, shrinks it to 960 pixels on
// its longer side, encodes it as JPEG and uploads it with a rising sequence number into the
// screen-sharing session that the host app prepared.
//
// Threads: the gate and the frame encoding run on the system's sample thread; the session's
// start, the uploads and the stop run on the event loop. `busy`, `paused`, `ended` and
// `lastFrame` are shared by both and live under `lock_`; `started_` is atomic because the
// start callback writes it while the gate may be reading it; the session, the engine, the
// sequence and the failure count are touched only on the loop.
//
// Each network step is a task on the loop that sends its request through a request engine
// (`API`) and hands the outcome to the step's work around it:
//
//   start:  a new engine loads its session and GETs "phone/screen/current" (fresh); a failure
//           of either goes to sessionUnavailable(), an answer to adoptSession(engine, session)
//   upload: frameRequest(jpeg) gives the POST "phone/screen/frame" to send (or none: the frame
//           is dropped); frameSent(request, accepted) takes its outcome
//   stop:   stopRequest() gives the POST "phone/screen/stop" to send, if any; its outcome is
//           ignored; then forgetSession()
//
// The handler must outlive every callback the system makes and is destroyed on the loop's
// thread; work it posted to the loop, and requests still out, that end after it is gone do
// nothing more.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "extensions/broadcast/phone_screen_session.hpp"
#include "platform/broadcast/broadcast_sample_handler.hpp"
#include "platform/imaging/image_context.hpp"
#include "platform/imaging/jpeg.hpp"

namespace tamrel {

class API;  // the core's request engine

inline constexpr std::string_view screenShareErrorDomain = "TamrelScreenShare";
inline constexpr long screenShareErrorCode = 1;

inline constexpr std::string_view noSessionMessage =
    "Open Tamrel and prepare screen sharing for a conversation first.";
inline constexpr std::string_view timeLimitMessage = "Screen-sharing time limit reached.";
inline constexpr std::string_view sessionExpiredMessage = "Screen-sharing session expired.";
inline constexpr std::string_view uploadsFailedMessage =
    "Screen sharing stopped because Tamrel could not receive frames. Reconnect and prepare a "
    "new session.";

// Seconds between frames, and of a whole broadcast.
inline constexpr double frameInterval = 3.0;
inline constexpr double broadcastTimeLimit = 600.0;
// Uploads that may fail in a row before the broadcast ends.
inline constexpr int failedUploadLimit = 3;

class SampleHandler : public BroadcastSampleHandler {
 public:
  // Makes the request engine of each broadcast's session; none makes a plain `API`.
  using EngineFactory = std::function<std::shared_ptr<API>()>;
  explicit SampleHandler(EngineFactory makeEngine = nullptr);
  ~SampleHandler() override;

  // Callbacks of the system.
  void broadcastStarted(const std::optional<boost::json::object>& setupInfo) override;
  void broadcastPaused() override;
  void broadcastResumed() override;
  void broadcastFinished() override;
  void processSampleBuffer(const SampleBuffer& sample, SampleBufferType type) override;

  void setPaused(bool paused);
  // Ends the broadcast with `message` (domain "TamrelScreenShare", code 1). Sends no stop
  // request and keeps the session: only broadcastFinished ends the session.
  void finish(std::string_view message);

  // The frame upload to send: its engine, kept alive until the request ends, its JSON body
  // ({"id", "sequence", "jpeg"}) and the session it belongs to.
  struct FrameRequest {
    std::shared_ptr<API> api;
    boost::json::object body;
    std::uint64_t sessionGeneration = 0;
    std::int64_t sequence = 0;
    std::size_t jpegBytes = 0;
  };
  // The stop request to send: its engine and JSON body ({"id"}).
  struct StopRequest {
    std::shared_ptr<API> api;
    boost::json::object body;
  };

  // Start, on the loop. The engine's session load or the session fetch failed: ends the
  // broadcast with noSessionMessage.
  void sessionUnavailable();
  // The session fetch answered: adopts `session` with its engine, or ends the broadcast when
  // there is none or it has expired, or drops both when the broadcast ended meanwhile. Returns
  // whether the session was adopted. Engine and session are always set and cleared together.
  bool adoptSession(std::shared_ptr<API> api, const std::optional<PhoneScreenSession>& session);

  // Upload, on the loop. The request for an encoded frame, with the next sequence number taken;
  // none when the frame is not to be sent (no session, ended, paused, the session expired or
  // its numbers are used up), in which case the frame's turn is over.
  std::optional<FrameRequest> frameRequest(std::span<const std::uint8_t> jpeg);
  // The outcome of a sent frame (accepted: the answer decoded). Ends the frame's turn. An
  // outcome that arrives after its session was cleared changes nothing else.
  void frameSent(const FrameRequest& request, bool accepted);

  // Stop, on the loop. The stop request for the live session, if there is one.
  std::optional<StopRequest> stopRequest() const;
  // Clears the session and its engine.
  void forgetSession();

  // What a host is told of the session's progress, on the loop. Set before broadcastStarted.
  struct Events {
    std::function<void(const PhoneScreenSession&)> sessionAdopted;
    // Each frame that was sent, once its answer is in (accepted: the answer decoded).
    std::function<void(std::int64_t sequence, std::size_t jpegBytes, bool accepted)> frameSent;
    // The stop step (run by broadcastFinished) is over: the session is forgotten.
    std::function<void()> sessionEnded;
    // A request of the session failed (the engine's session load, the session fetch or a frame
    // upload), with the failure's description; what the handler does about it is unchanged.
    std::function<void(const std::string& cause)> requestFailed;
  };
  void setEvents(Events events);

  // What the handler holds, for hosts and tests; on the loop.
  struct Snapshot {
    bool busy = false;
    bool paused = false;
    bool ended = false;
    double lastFrame = 0;
    double started = 0;
    std::optional<std::string> sessionID;
    std::int64_t sequence = 0;
    int failures = 0;
  };
  Snapshot snapshot() const;

 private:
  // Orients, scales and encodes one frame on the sample thread, then starts its upload on the
  // loop; a frame that cannot be encoded or is too large is dropped.
  void encodeFrame(const SampleBuffer& sample);
  void beginSession();
  void upload(std::vector<std::uint8_t> jpeg);
  void endSession();
  void requestFailed(const std::string& cause);
  // Ends the turn of the frame in flight.
  void endFrame();

  EngineFactory makeEngine_;
  Events events_;
  mutable std::mutex lock_;
  ImageContext imageContext_;
  JPEGEncoder jpegEncoder_;  // sample thread only
  bool busy_ = false;
  bool paused_ = false;
  bool ended_ = false;
  double lastFrame_ = 0;
  std::atomic<double> started_;
  std::shared_ptr<API> api_;
  std::optional<PhoneScreenSession> session_;
  std::int64_t sequence_ = 0;
  int failures_ = 0;
  // Bumped whenever a session is adopted or cleared, so an outcome can tell whether its session
  // is still the live one.
  std::uint64_t sessionGeneration_ = 0;
  // Work posted to the loop holds this weakly and does nothing once the handler is gone.
  std::shared_ptr<SampleHandler*> self_;
};

}  // namespace tamrel
