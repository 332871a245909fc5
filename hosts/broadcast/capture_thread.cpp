/*
 * Runs one capture thread that takes frames from the FrameSource at a fixed interval and passes
 * each to the deliver callback. mutex_ guards paused_, stopping_, samples_ and thread_. wake_ is
 * notified on each pause change and on stop, so the waiting thread checks them again.
 */
#include "hosts/broadcast/capture_thread.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace tamrel {

CaptureThread::CaptureThread(FrameSource source, double framesPerSecond,
                             std::optional<std::int64_t> orientation, Deliver deliver)
    : source_(std::move(source)), orientation_(orientation), deliver_(std::move(deliver)) {
  // The negated test also rejects NaN, which fails both comparisons; 10 frames a second gives
  // interval_ 0.1 s.
  if (!(framesPerSecond >= minimumCaptureRate && framesPerSecond <= maximumCaptureRate))
    throw std::invalid_argument("the capture rate must be 0.1 to 120 frames a second");
  interval_ = 1.0 / framesPerSecond;
}

CaptureThread::~CaptureThread() {
  stop();
}

void CaptureThread::start() {
  std::lock_guard guard(mutex_);
  // Once stopped the capture cannot start again, and a running thread is never started twice.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void CaptureThread::setPaused(bool paused) {
  {
    std::lock_guard guard(mutex_);
    paused_ = paused;
  }
  wake_.notify_all();
}

void CaptureThread::stop() {
  std::thread thread;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    // thread_ is taken under the lock but joined outside it, so the ending thread can still take
    // the lock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

std::uint64_t CaptureThread::samples() const {
  std::lock_guard guard(mutex_);
  return samples_;
}

void CaptureThread::run() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_));
  auto next = started;
  for (;;) {
    std::uint64_t number;
    {
      std::unique_lock lock(mutex_);
      // Sleep until the next frame is due, longer while paused; a stop ends the wait at once.
      wake_.wait_until(lock, next, [this] { return stopping_; });
      while (paused_ && !stopping_) wake_.wait(lock);
      if (stopping_) return;
      // The count delivered so far becomes this frame's number.
      number = samples_;
    }
    const auto now = Clock::now();
    // After a pause or a slow frame the rate picks up from now rather than catching up.
    next = std::max(next + interval, now);
    SampleBuffer sample;
    sample.imageBuffer =
        source_.frame(std::chrono::duration<double>(now - started).count(), number);
    if (orientation_) sample.attachments[std::string(videoSampleOrientationKey)] = *orientation_;
    // Delivered outside the lock, so a slow handler does not block setPaused; stop's join waits
    // for it.
    deliver_(sample);
    std::lock_guard guard(mutex_);
    ++samples_;
  }
}

}  // namespace tamrel
