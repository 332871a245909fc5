/*
 * Drives the broadcast sample handler directly, with no network, under a clock the tests set to
 * exact instants. The gate cases script samples, pauses, resumes and loop drains at chosen
 * seconds, and check which samples take a turn by reading the handler's snapshot before and after
 * each one. The session cases adopt a session by hand, then build frame and stop requests and
 * report their outcomes with frameSent. They check sequence numbers, failure counting and how each
 * way of ending the broadcast affects later requests. Each table-driven case tears the fixture
 * down and sets it up again, so no state carries over between cases.
 */
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "extensions/broadcast/sample_handler.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/base64.hpp"
#include "testing/test_card/test_card.hpp"

namespace tamrel {
namespace {

// A clock set to exact instants, so that 3.0 seconds apart is exactly 3.0.
class SetClock final : public Clock {
 public:
  // Wall time is derived from uptime, so moving uptime moves both: uptimeNow 1003 gives now
  // 1'700'001'003.
  double now() const override { return wallBase + uptimeNow; }
  double uptime() const override { return uptimeNow; }
  bool isManual() const override { return true; }
  double wallBase = 1'700'000'000.0;
  double uptimeNow = 1'000.0;
};

class SampleHandlerTest : public ::testing::Test {
 protected:
  // The clock is installed before the handler is made, so the handler's start is read at uptime
  // 1000 and at(600) lands exactly on the limit.
  void SetUp() override {
    previous_ = clock::install(clock_);
    handler_ = std::make_unique<SampleHandler>();
    handler_->setFinishObserver([this](const Error& e) {
      EXPECT_EQ(e.domain(), "TamrelScreenShare");
      EXPECT_EQ(e.code(), 1);
      finished_.push_back(e.message());
    });
    // The handler's 600 seconds count from its creation until broadcastStarted, which these
    // cases leave out: it fetches the session over the network (sample_handler_road_test).
  }
  // The loop is drained while the handler still exists, then the handler is destroyed, then the
  // saved clock is put back; the table-driven tests call this between cases.
  void TearDown() override {
    EventLoop::runUntilIdle();
    handler_.reset();
    clock::install(previous_);
  }

  // Uptime and wall clock move together; `at` is seconds after the broadcast started.
  void at(double seconds) { clock_->uptimeNow = 1'000.0 + seconds; }

  SampleBuffer frame() const {
    SampleBuffer sample;
    sample.imageBuffer = card_;
    return sample;
  }
  void video(const SampleBuffer& sample) {
    handler_->processSampleBuffer(sample, SampleBufferType::video);
  }
  // Whether a sample now takes a turn at the gate: its uptime becomes the last frame's.
  bool passes(const SampleBuffer& sample, SampleBufferType type = SampleBufferType::video) {
    // A sample passes only if lastFrame changed and now equals the current uptime: at(3) makes
    // uptime 1003, so a passing sample moves lastFrame to 1003, while a refused one leaves it as
    // it was.
    double before = handler_->snapshot().lastFrame;
    handler_->processSampleBuffer(sample, type);
    double after = handler_->snapshot().lastFrame;
    return after != before && after == clock_->uptimeNow;
  }

  PhoneScreenSession session(std::int64_t sequence = 41, double expiresIn = 300) const {
    // Expires expiresIn seconds after the current wall time; the last value is the number the next
    // frame's sequence follows, so 41 gives a first frame numbered 42.
    return {"screen-1", "ABC123", clock_->now() + expiresIn, clock_->now(), sequence};
  }

  std::shared_ptr<SetClock> clock_ = std::make_shared<SetClock>();
  std::shared_ptr<Clock> previous_;
  // One 320 × 240 card, shared by every sample that frame() builds.
  std::shared_ptr<const PixelBuffer> card_ =
      std::make_shared<const PixelBuffer>(makeTestCard(320, 240));
  std::unique_ptr<SampleHandler> handler_;
  std::vector<std::string> finished_;
};

// One step of a gate script: at a time, one event, and whether a sample passed the gate.
enum class Event {
  video,
  // A sample whose imageBuffer is empty; it still takes a turn and restarts the 3-second interval.
  videoWithoutImage,
  audioApp,
  audioMic,
  pause,
  resume,
  finishBroadcast,
  uploadEnds
};
struct Step {
  double at;
  Event event;
  // Left false for steps that are not samples; audio steps expect false whatever this holds.
  bool passes = false;
};
struct GateCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> finished;  // messages the broadcast ended with
};

// The 3-second boundary is exact: 2.9 and 5.999 fail while 3.0 and 6.0 pass, which holds only
// because the clock gives exact instants.
std::vector<GateCase> gateCases() {
  using E = Event;
  return {
      {"2.9 s after a frame is too soon, 3.0 s is not",
       {{0, E::videoWithoutImage, true},
        {2.9, E::videoWithoutImage, false},
        {3.0, E::videoWithoutImage, true},
        {5.999, E::videoWithoutImage, false},
        {6.0, E::videoWithoutImage, true}},
       {}},
      {"a frame without a picture still uses the interval; the next one 3 s later is tried",
       {{0, E::videoWithoutImage, true}, {1, E::video, false}, {3, E::video, true}},
       {}},
      {"audio samples never reach the gate",
       {{0, E::video, true},
        {1, E::uploadEnds},
        {3, E::audioApp, false},
        {3, E::audioMic, false},
        {3, E::video, true}},
       {}},
      {"a frame in flight blocks the gate however long it takes",
       {{0, E::video, true},
        {3, E::video, false},
        {30, E::videoWithoutImage, false},
        {30, E::uploadEnds},
        {30, E::video, true}},
       {}},
      {"nothing passes while paused",
       {{0, E::pause},
        {3, E::video, false},
        {9, E::video, false},
        {9, E::resume},
        {9, E::video, true}},
       {}},
      {"nothing passes once the broadcast finished",
       {{0, E::videoWithoutImage, true},
        {1, E::finishBroadcast},
        {3, E::videoWithoutImage, false},
        {300, E::video, false}},
       {}},
      {"the first frame at 600 s ends the broadcast",
       {{597, E::videoWithoutImage, true},
        {600, E::video, true},
        {603, E::video, false},
        {900, E::video, false}},
       {std::string(timeLimitMessage)}},
      {"a broadcast paused across the limit ends on the first frame after resuming",
       {{500, E::pause},
        {650, E::video, false},
        {700, E::resume},
        {700, E::videoWithoutImage, true},
        {710, E::video, false}},
       {std::string(timeLimitMessage)}},
  };
}

TEST_F(SampleHandlerTest, GateLetsOneFrameThroughEveryThreeSecondsForAtMost600) {
  for (const GateCase& c : gateCases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a new clock and handler: TearDown restores the previous clock, the fresh
    // SetClock puts uptime back at 1000, and SetUp installs it and makes a new handler.
    TearDown();
    finished_.clear();
    clock_ = std::make_shared<SetClock>();
    SetUp();
    // The first frame must be at least 3 s of uptime after the handler's start.
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      at(step.at);
      SampleBuffer withImage = frame();
      switch (step.event) {
        case Event::video:
          EXPECT_EQ(passes(withImage), step.passes);
          break;
        case Event::videoWithoutImage:
          EXPECT_EQ(passes(SampleBuffer{}), step.passes);
          break;
        case Event::audioApp:
          EXPECT_FALSE(passes(withImage, SampleBufferType::audioApp));
          break;
        case Event::audioMic:
          EXPECT_FALSE(passes(withImage, SampleBufferType::audioMic));
          break;
        case Event::pause:
          handler_->broadcastPaused();
          break;
        case Event::resume:
          handler_->broadcastResumed();
          break;
        case Event::finishBroadcast:
          handler_->broadcastFinished();
          break;
        case Event::uploadEnds:
          // Runs what the handler queued, so an upload in flight finishes and frees the gate for
          // the next turn.
          EventLoop::runUntilIdle();
          break;
      }
    }
    // Compared after the last step, so a case that ends the broadcast must produce its message
    // exactly once.
    EXPECT_EQ(finished_, c.finished);
  }
}

TEST_F(SampleHandlerTest, EveryWayOutOfAFrameEndsItsTurn) {
  // Neither a sample without a picture nor the time limit may leave the gate blocked.
  at(0);
  // A sample without a picture passes but leaves no work behind, so busy is already false.
  ASSERT_TRUE(passes(SampleBuffer{}));
  EXPECT_FALSE(handler_->snapshot().busy);

  // A frame with an image stays busy until its upload (on the loop) is over.
  at(3);
  ASSERT_TRUE(passes(frame()));
  // Busy right after passing, because the upload is queued on the loop and has not run yet.
  EXPECT_TRUE(handler_->snapshot().busy);
  EventLoop::runUntilIdle();
  EXPECT_FALSE(handler_->snapshot().busy);

  at(600);
  // At 600 s the sample still passes, but it ends the broadcast instead of uploading, so busy
  // stays false.
  ASSERT_TRUE(passes(frame()));
  EXPECT_FALSE(handler_->snapshot().busy);
  EXPECT_TRUE(handler_->snapshot().ended);
  EXPECT_EQ(finished_, std::vector<std::string>{std::string(timeLimitMessage)});
}

TEST_F(SampleHandlerTest, AFrameOverTheSizeLimitIsDroppedAndTheBroadcastGoesOn) {
  // A 960 × 960 buffer of noise: a fixed-seed recurrence fills three of every four bytes with the
  // top byte of its state and leaves every fourth byte untouched.
  auto noisy = std::make_shared<PixelBuffer>(960, 960);
  std::uint32_t state = 1;
  for (std::size_t y = 0; y < 960; ++y)
    for (std::size_t x = 0; x < 4 * 960; ++x)
      if (x % 4 != 3)
        noisy->row(y)[x] =
            static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  SampleBuffer big;
  big.imageBuffer = noisy;
  at(0);
  ASSERT_TRUE(passes(big));
  // Dropped on the sample thread: nothing went to the loop, the turn is over.
  EXPECT_FALSE(handler_->snapshot().busy);
  EXPECT_EQ(EventLoop::runUntilIdle(), 0u);
  at(3);
  // The dropped frame still took the turn at 0, so the next frame passes at 3 and, being small, is
  // queued for upload.
  EXPECT_TRUE(passes(frame()));
  EXPECT_TRUE(handler_->snapshot().busy);
  EXPECT_TRUE(finished_.empty());
}

// ---- The session's steps around its requests ----

struct AdoptCase {
  std::string name;
  std::optional<PhoneScreenSession> session;
  bool endedBefore;
  bool adopted;
  std::vector<std::string> finished;
};

TEST_F(SampleHandlerTest, AdoptsOnlyALiveSessionOfALiveBroadcast) {
  const double now = clock_->now();
  const std::string noSession(noSessionMessage);
  // Expiry must lie strictly after now: a session expiring exactly now is refused like one 60 s
  // past, while now + 0.001 is adopted.
  const std::vector<AdoptCase> cases = {
      {"no session prepared", std::nullopt, false, false, {noSession}},
      {"expired exactly now",
       PhoneScreenSession{"s", "ABC123", now, now, 0},
       false,
       false,
       {noSession}},
      {"expired long ago",
       PhoneScreenSession{"s", "ABC123", now - 60, now, 0},
       false,
       false,
       {noSession}},
      {"live", PhoneScreenSession{"s", "ABC123", now + 0.001, now, 41}, false, true, {}},
      {"arrived after the broadcast finished",
       PhoneScreenSession{"s", "ABC123", now + 60, now, 0},
       true,
       false,
       {}},
  };
  for (const AdoptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    finished_.clear();
    SetUp();
    // A session that arrives after the broadcast finished is refused without any finish message.
    if (c.endedBefore) handler_->broadcastFinished();
    EXPECT_EQ(handler_->adoptSession(nullptr, c.session), c.adopted);
    EventLoop::runUntilIdle();
    EXPECT_EQ(finished_, c.finished);
    auto s = handler_->snapshot();
    EXPECT_EQ(s.sessionID.has_value(), c.adopted);
    if (c.adopted) {
      // Adoption takes no number: the sequence is still the session's 41.
      EXPECT_EQ(s.sequence, 41);
    } else {
      EXPECT_FALSE(handler_->stopRequest());  // a discarded session leaves nothing to stop
    }
  }
}

TEST_F(SampleHandlerTest, FetchFailureEndsTheBroadcast) {
  handler_->sessionUnavailable();
  // Checked without running the loop, because the message arrives during sessionUnavailable
  // itself.
  EXPECT_EQ(finished_, std::vector<std::string>{std::string(noSessionMessage)});
  EXPECT_TRUE(handler_->snapshot().ended);
}

// The upload request for a small stand-in JPEG.
std::optional<SampleHandler::FrameRequest> sendFrame(SampleHandler& handler,
                                                     std::vector<std::uint8_t> jpeg = {1, 2, 3}) {
  // frameRequest is given these bytes unchanged; the tests check only the request built around
  // them.
  return handler.frameRequest(jpeg);
}

TEST_F(SampleHandlerTest, FramesCarryRisingNumbersWhetherOrNotAccepted) {
  ASSERT_TRUE(handler_->adoptSession(nullptr, session(41)));
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  auto first = handler_->frameRequest(jpeg);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.at("id").as_string(), "screen-1");
  EXPECT_EQ(first->body.at("sequence").as_int64(), 42);
  EXPECT_EQ(first->body.at("jpeg").as_string(), base64Encode(jpeg));
  // Exactly three fields: id, sequence and the base64 of the bytes.
  EXPECT_EQ(first->body.size(), 3u);
  // Reported as refused, yet the next request still takes 43, because the number was taken when
  // the request was built.
  handler_->frameSent(*first, false);

  auto second = sendFrame(*handler_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body.at("sequence").as_int64(), 43);
  handler_->frameSent(*second, true);

  // Dropped before sending (paused) or stopped by an expired session: no number taken.
  handler_->broadcastPaused();
  EXPECT_FALSE(sendFrame(*handler_));
  handler_->broadcastResumed();
  EXPECT_EQ(handler_->snapshot().sequence, 43);
  // The session was made with now + 300, so adding 300 puts now exactly on the expiry, which
  // counts as expired.
  clock_->uptimeNow += 300;  // the session expires now
  EXPECT_FALSE(sendFrame(*handler_));
  EXPECT_EQ(handler_->snapshot().sequence, 43);
  EXPECT_EQ(finished_, std::vector<std::string>{std::string(sessionExpiredMessage)});
  EXPECT_FALSE(handler_->snapshot().busy);
}

TEST_F(SampleHandlerTest, NoFrameIsSentWithoutALiveSession) {
  EXPECT_FALSE(sendFrame(*handler_));  // not adopted yet
  ASSERT_TRUE(handler_->adoptSession(nullptr, session()));
  // Calling finish with any message ends the broadcast; the request after it is refused and the
  // sequence stays at the session's 41.
  handler_->finish("stopped");
  EXPECT_FALSE(sendFrame(*handler_));  // ended
  EXPECT_EQ(handler_->snapshot().sequence, 41);
}

TEST_F(SampleHandlerTest, ThreeFailuresInARowEndTheBroadcast) {
  struct FailureCase {
    std::vector<bool> outcomes;
    bool ends;
  };
  // Only an unbroken run of three refusals counts, and a success resets it: {false, false, true,
  // false, false} peaks at a run of two and goes on, while {true, false, true, false, false,
  // false} ends on its last three.
  const std::vector<FailureCase> cases = {
      {{false, false, true, false, false}, false},
      {{false, false, false}, true},
      {{true, false, false, true, false, false, true}, false},
      {{true, false, true, false, false, false}, true},
  };
  for (const FailureCase& c : cases) {
    TearDown();
    finished_.clear();
    SetUp();
    ASSERT_TRUE(handler_->adoptSession(nullptr, session()));
    for (bool accepted : c.outcomes) {
      auto request = sendFrame(*handler_);
      ASSERT_TRUE(request);
      handler_->frameSent(*request, accepted);
    }
    EXPECT_EQ(handler_->snapshot().ended, c.ends);
    ASSERT_EQ(finished_.size(), c.ends ? 1u : 0u);
    if (c.ends) {
      EXPECT_EQ(finished_[0], uploadsFailedMessage);
    }
    // A failed upload keeps the session.
    EXPECT_TRUE(handler_->snapshot().sessionID);
  }
}

TEST_F(SampleHandlerTest, TheSequenceNumberNeverWraps) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Starting at max − 1, one frame takes max; the next has no number left, so it is refused and
  // the broadcast ends as if the session had expired.
  ASSERT_TRUE(handler_->adoptSession(nullptr, session(max - 1)));
  auto last = sendFrame(*handler_);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body.at("sequence").as_int64(), max);
  handler_->frameSent(*last, true);
  EXPECT_FALSE(sendFrame(*handler_));
  EXPECT_EQ(handler_->snapshot().sequence, max);
  EXPECT_EQ(finished_, std::vector<std::string>{std::string(sessionExpiredMessage)});
}

TEST_F(SampleHandlerTest, StoppingWhileAnUploadWaitsLeavesTheOutcomeHarmless) {
  ASSERT_TRUE(handler_->adoptSession(nullptr, session()));
  std::vector<SampleHandler::FrameRequest> waiting;
  for (int i = 0; i < 3; ++i) {
    auto request = sendFrame(*handler_);
    ASSERT_TRUE(request);
    waiting.push_back(*request);
  }
  // The stop request carries only the session id and can be built while uploads are still out.
  auto stop = handler_->stopRequest();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, (boost::json::object{{"id", "screen-1"}}));

  handler_->broadcastFinished();
  EventLoop::runUntilIdle();
  // Once the finish has run, the session is cleared and no second stop request can be built.
  EXPECT_FALSE(handler_->snapshot().sessionID);
  EXPECT_FALSE(handler_->stopRequest());

  // Three failures that come back after the stop count for nothing, and nothing more is sent.
  for (auto& request : waiting) handler_->frameSent(request, false);
  EXPECT_EQ(handler_->snapshot().failures, 0);
  EXPECT_TRUE(finished_.empty());
  EXPECT_FALSE(sendFrame(*handler_));
  EXPECT_FALSE(handler_->snapshot().busy);
}

TEST_F(SampleHandlerTest, FinishingWithoutASessionHasNothingToStop) {
  handler_->broadcastFinished();
  EXPECT_FALSE(handler_->stopRequest());
  EventLoop::runUntilIdle();
  // Without a session the broadcast still ends, but no finish message is sent.
  EXPECT_TRUE(handler_->snapshot().ended);
  EXPECT_TRUE(finished_.empty());
}

}  // namespace
}  // namespace tamrel
