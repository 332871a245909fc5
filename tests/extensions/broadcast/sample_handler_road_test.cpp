// The broadcast handler's requests over the whole road: the handler's engine -> TamrelNetwork ->
// the encrypted transport -> the direct transport -> the service double over TLS -> its
// screen-sharing runtime, which decodes every JPEG it receives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "core/client/api.hpp"
#include "core/client/encrypted_transport.hpp"
#include "core/client/tamrel_network.hpp"
#include "extensions/broadcast/sample_handler.hpp"
#include "platform/async/sleep.hpp"
#include "platform/clock/clock.hpp"
#include "platform/net/fake_url_session.hpp"
#include "testing/service_double/screen_share_runtime.hpp"
#include "testing/test_card/test_card.hpp"
#include "tests/core/client/road_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;

// The system's clocks, moved forward on demand so that the next frame's 3-second turn comes at
// once. Timers keep running on real time (the clock is not manual).
class SkippingClock final : public Clock {
 public:
  double now() const override { return system_.now() + skipped_.load(); }
  double uptime() const override { return system_.uptime() + skipped_.load(); }
  void skip(double seconds) { skipped_.store(skipped_.load() + seconds); }

 private:
  SystemClock system_;
  std::atomic<double> skipped_{0};
};

struct SentFrame {
  std::int64_t sequence;
  std::size_t jpegBytes;
  bool accepted;
};

class BroadcastRoad : public APIRoadCase {
 protected:
  void SetUp() override {
    previousClock_ = clock::install(clock_);
    APIRoadCase::SetUp();
    storePrivateRouteTable(device.record);

    screen = std::make_unique<ScreenShareRuntime>(
        [this](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
          if (request.path == "/api/mobile/v1/session" && sessionStatus == 200)
            co_return RuntimeResponse{
                200,
                {{"Content-Type", "application/json"}},
                R"({"token":"ws-token","online":true,"maxUploadBytes":1048576,"name":"Studio"})"};
          co_return RuntimeResponse{
              sessionStatus == 200 ? 404 : sessionStatus, {}, R"({"error":"Unavailable"})"};
        });
    screen->prepare(ScreenShareSession{"screen-1", "ABC123", clock::now() + 300, clock::now(), 41});
    // Frames wait in the runtime while `holdFrames` is set.
    service->setRuntime([this, inner = screen->runtime()](
                            RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
      if (request.path.ends_with("/phone/screen/frame")) {
        ++framesArrived;
        while (holdFrames) co_await sleep(0.005);
      }
      co_return co_await inner(std::move(request));
    });

    handler = std::make_unique<SampleHandler>([this] {
      auto api = std::make_shared<API>(std::make_shared<FakeURLSession>());
      engine = api;
      return api;
    });
    handler->setFinishObserver([this](const Error& e) {
      EXPECT_EQ(e.domain(), "TamrelScreenShare");
      EXPECT_EQ(e.code(), 1);
      finished.push_back(e.message());
    });
    SampleHandler::Events events;
    events.sessionAdopted = [this](const PhoneScreenSession& s) { adopted.push_back(s.id); };
    events.frameSent = [this](std::int64_t sequence, std::size_t bytes, bool accepted) {
      sent.push_back({sequence, bytes, accepted});
    };
    events.sessionEnded = [this] { ++ended; };
    handler->setEvents(std::move(events));
  }
  void TearDown() override {
    handler.reset();
    EventLoop::runWhile([this] { return !engine.expired(); }, 30, "the handler's requests");
    APIRoadCase::TearDown();
    clock::install(previousClock_);
  }

  // The broadcast starts; waits until its session is adopted or the broadcast has ended.
  void start() {
    handler->broadcastStarted(std::nullopt);
    EventLoop::runWhile([this] { return adopted.empty() && finished.empty(); }, 30,
                        "the session fetch");
  }

  // One sample at the next 3-second turn; waits until the frame's turn is over.
  void stream(const SampleBuffer& sample) {
    clock_->skip(frameInterval);
    handler->processSampleBuffer(sample, SampleBufferType::video);
    EventLoop::runWhile([this] { return handler->snapshot().busy; }, 30, "a frame's outcome");
  }

  static SampleBuffer card(std::uint64_t number, std::optional<int> orientation = std::nullopt) {
    SampleBuffer sample;
    sample.imageBuffer = std::make_shared<const PixelBuffer>(makeTestCard(1920, 1080, number));
    if (orientation) sample.attachments[std::string(videoSampleOrientationKey)] = *orientation;
    return sample;
  }

  // The user ends the broadcast; waits until the stop step is over.
  void finishBroadcast() {
    handler->broadcastFinished();
    EventLoop::runWhile([this] { return ended == 0; }, 30, "the stop step");
  }

  std::shared_ptr<SkippingClock> clock_ = std::make_shared<SkippingClock>();
  std::shared_ptr<Clock> previousClock_;
  std::unique_ptr<ScreenShareRuntime> screen;
  int sessionStatus = 200;
  bool holdFrames = false;
  int framesArrived = 0;

  std::unique_ptr<SampleHandler> handler;
  std::weak_ptr<API> engine;  // the last engine the handler made
  std::vector<std::string> finished;
  std::vector<std::string> adopted;
  std::vector<SentFrame> sent;
  int ended = 0;
};

TEST_F(BroadcastRoad, StreamsFramesIntoThePreparedSessionAndStopsIt) {
  start();
  ASSERT_EQ(adopted, std::vector<std::string>{"screen-1"});
  stream(card(1));
  stream(card(2, 6));  // captured turned: sent upright, portrait
  stream(card(3));

  std::vector<ScreenShareFrame> frames = screen->acceptedFrames();
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_EQ(sent.size(), 3u);
  const std::size_t sizes[3][2] = {{960, 540}, {540, 960}, {960, 540}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].session, "screen-1");
    EXPECT_EQ(frames[i].sequence, 42 + static_cast<std::int64_t>(i));
    EXPECT_EQ(frames[i].width, sizes[i][0]);
    EXPECT_EQ(frames[i].height, sizes[i][1]);
    EXPECT_EQ(frames[i].jpegBytes, sent[i].jpegBytes);
    EXPECT_EQ(sent[i].sequence, frames[i].sequence);
    EXPECT_TRUE(sent[i].accepted);
  }
  EXPECT_EQ(screen->frames().size(), 3u);  // nothing refused

  finishBroadcast();
  EXPECT_EQ(screen->stops(), std::vector<std::string>{"screen-1"});
  EXPECT_FALSE(screen->session());  // the service closed it
  EXPECT_FALSE(handler->snapshot().sessionID);
  EXPECT_EQ(screen->currentRequests(), 1);
  EXPECT_TRUE(finished.empty());
}

struct StartCase {
  std::string name;
  std::function<void()> prepare;
  int currentRequests;
};

TEST_F(BroadcastRoad, AStartWithoutALiveSessionEndsTheBroadcastAndSendsNothing) {
  const std::vector<StartCase> cases = {
      {"no session prepared", [this] { screen->prepare(std::nullopt); }, 1},
      {"the prepared session has expired",
       [this] {
         screen->prepare(ScreenShareSession{"old", "ABC123", clock::now() - 1, 0, 3});
       },
       1},
      {"the session fetch fails", [this] { screen->knobs().currentStatus = 503; }, 1},
      {"the engine's session load fails", [this] { sessionStatus = 500; }, 0},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    finished.clear();
    adopted.clear();
    sent.clear();
    ended = 0;
    sessionStatus = 200;
    SetUp();
    c.prepare();
    start();
    EXPECT_EQ(finished, std::vector<std::string>{std::string(noSessionMessage)});
    EXPECT_TRUE(adopted.empty());
    EXPECT_EQ(screen->currentRequests(), c.currentRequests);
    stream(card(1));  // the broadcast is over: nothing passes
    finishBroadcast();
    EXPECT_TRUE(screen->frames().empty());
    EXPECT_TRUE(screen->stops().empty());
  }
}

TEST_F(BroadcastRoad, OnlyThreeFailedUploadsInARowEndTheBroadcast) {
  enum Answer { accept, refuse, undecodable };
  struct FailureCase {
    std::vector<Answer> answers;
    bool ends;
  };
  const std::vector<FailureCase> cases = {
      {{refuse, undecodable, accept, refuse, refuse, accept}, false},
      {{accept, refuse, undecodable, refuse}, true},
  };
  for (const FailureCase& c : cases) {
    TearDown();
    finished.clear();
    adopted.clear();
    sent.clear();
    ended = 0;
    SetUp();
    start();
    for (Answer answer : c.answers) {
      screen->knobs().failFrames = answer == refuse ? 1 : 0;
      if (answer == undecodable)
        screen->knobs().frameAnswer = R"({"received":true})";
      else
        screen->knobs().frameAnswer.reset();
      stream(card(sent.size()));
    }
    ASSERT_EQ(sent.size(), c.answers.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      // Numbers are taken before sending and never given back.
      EXPECT_EQ(sent[i].sequence, 42 + static_cast<std::int64_t>(i));
      EXPECT_EQ(sent[i].accepted, c.answers[i] == accept);
    }
    EXPECT_EQ(finished.size(), c.ends ? 1u : 0u);
    if (c.ends) {
      EXPECT_EQ(finished[0], uploadsFailedMessage);
    }
    // A failed upload keeps the session: the stop request goes out as usual.
    finishBroadcast();
    EXPECT_EQ(screen->stops(), std::vector<std::string>{"screen-1"});
  }
}

TEST_F(BroadcastRoad, ASessionThatArrivesAfterTheBroadcastFinishedIsDiscarded) {
  handler->broadcastStarted(std::nullopt);
  handler->broadcastFinished();
  // The engine is let go once the fetch is over: it was not adopted.
  EventLoop::runWhile([this] { return screen->currentRequests() == 0 || !engine.expired(); }, 30,
                      "the session fetch");
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(adopted.empty());
  EXPECT_TRUE(finished.empty());
  EXPECT_TRUE(screen->stops().empty());
  EXPECT_TRUE(screen->session());  // still open on the service: nobody stopped it
}

TEST_F(BroadcastRoad, StoppingWhileAFrameIsOutSendsNothingMoreUnderTheOldSession) {
  start();
  holdFrames = true;
  clock_->skip(frameInterval);
  handler->processSampleBuffer(card(1), SampleBufferType::video);
  EventLoop::runWhile([this] { return framesArrived == 0; }, 30, "the frame at the service");

  handler->broadcastFinished();
  EventLoop::runWhile([this] { return ended == 0; }, 30, "the stop step");
  EXPECT_EQ(screen->stops(), std::vector<std::string>{"screen-1"});
  EXPECT_FALSE(handler->snapshot().sessionID);

  // The frame is answered after the session is gone: refused by the service, it counts for
  // nothing, and its turn ends.
  holdFrames = false;
  EventLoop::runWhile([this] { return sent.empty(); }, 30, "the held frame's outcome");
  EXPECT_FALSE(sent[0].accepted);
  EXPECT_EQ(handler->snapshot().failures, 0);
  EXPECT_FALSE(handler->snapshot().busy);
  stream(card(2));
  EXPECT_EQ(screen->frames().size(), 1u);
  EXPECT_TRUE(finished.empty());
}

}  // namespace
}  // namespace tamrel::testing
