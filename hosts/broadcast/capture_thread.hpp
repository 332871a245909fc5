#pragma once
// The system's screen capture: a thread of its own that reads the screen from a FrameSource at
// a steady rate and hands each frame to the broadcast handler as a video sample, with the
// screen's orientation attached when one is set. While paused it captures nothing.
//
//   CaptureThread capture(std::move(source), 10.0, std::nullopt,
//                         [&](const SampleBuffer& s) { handler.processSampleBuffer(s, video); });
//   capture.start();
//   ...
//   capture.stop();       // returns once the thread has ended; no sample is delivered after

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "hosts/broadcast/frame_source.hpp"
#include "platform/broadcast/sample_buffer.hpp"

namespace tamrel {

// The capture rates a capture thread keeps, in frames a second.
inline constexpr double minimumCaptureRate = 0.1;
inline constexpr double maximumCaptureRate = 120;

class CaptureThread {
 public:
  using Deliver = std::function<void(const SampleBuffer&)>;

  // Throws std::invalid_argument for a rate outside 0.1 to 120 frames a second, or an
  // orientation that is not an integer the attachment can carry.
  CaptureThread(FrameSource source, double framesPerSecond, std::optional<std::int64_t> orientation,
                Deliver deliver);
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  void start();
  void setPaused(bool paused);
  // Ends the thread and waits for it. Not from the capture thread itself.
  void stop();

  // Samples delivered so far.
  std::uint64_t samples() const;

 private:
  void run();

  FrameSource source_;
  double interval_;
  std::optional<std::int64_t> orientation_;
  Deliver deliver_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool paused_ = false;
  bool stopping_ = false;
  std::uint64_t samples_ = 0;
  std::thread thread_;
};

}  // namespace tamrel
