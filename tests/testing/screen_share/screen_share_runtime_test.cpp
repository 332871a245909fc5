/*
 * Drives the screen-share runtime of the service double through its Runtime function, under a
 * manual clock. The fixture installs the clock, builds requests on the phone screen paths and runs
 * each to completion. The tests check the current-session answer, frame decoding and the statuses
 * of refused frames, the failure knob, stopping, and the fallback for other paths. Expiry is
 * reached by advancing the manual clock rather than by waiting.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/imaging/jpeg.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/screen_share_runtime.hpp"
#include "testing/test_card/test_card.hpp"

namespace tamrel {
namespace {

class ScreenShareRuntimeTest : public ::testing::Test {
 protected:
  // The runtime must see the manual clock from the first request; TearDown puts back whichever
  // clock was installed before.
  void SetUp() override { previous_ = clock::install(clock_); }
  void TearDown() override { clock::install(previous_); }

  RuntimeResponse send(std::string method, std::string action, std::string body = {}) {
    RuntimeRequest request;
    request.method = std::move(method);
    request.path = "/api/mobile/v1/phone/screen/" + action;
    request.body = std::move(body);
    // runUntilComplete drives the handler to its response, so each call returns with the runtime's
    // answer.
    return runUntilComplete(runtime_(request));
  }
  RuntimeResponse frame(std::string id, std::int64_t sequence, const std::string& jpegBase64) {
    return send(
        "POST", "frame",
        json::write(boost::json::object{{"id", id}, {"sequence", sequence}, {"jpeg", jpegBase64}}));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> previous_;
  ScreenShareRuntime screen_;
  // Declared after screen_, so it is built from an already constructed screen_, since members are
  // initialized in declaration order.
  Runtime runtime_ = screen_.runtime();
};

// Encodes a generated test card of the given size as JPEG, then Base64, the form a frame body
// carries; the size lets a test check the decoded width and height.
std::string cardJPEG(std::size_t width, std::size_t height) {
  JPEGEncoder encoder;
  return base64Encode(*encoder.encode(makeTestCard(width, height), 0.45));
}

TEST_F(ScreenShareRuntimeTest, AnswersThePreparedSession) {
  RuntimeResponse none = send("GET", "current");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(json::parse(none.body), json::parse(R"({"session":null})"));

  screen_.prepare(ScreenShareSession{"screen-1", "ABC123", 1'700'000'300.0, 1'700'000'000.0, 41});
  RuntimeResponse live = send("GET", "current");
  EXPECT_EQ(json::parse(live.body),
            json::parse(R"({"session":{"id":"screen-1","context":"ABC123","expires":1700000300.0,)"
                        R"("updated":1700000000.0,"sequence":41}})"));
  // Both GETs are counted, including the one answered with no session.
  EXPECT_EQ(screen_.currentRequests(), 2);
}

TEST_F(ScreenShareRuntimeTest, DecodesAndRecordsEachFrameAndRefusesBadOnes) {
  // The session expires 300 after the clock's now and stands at sequence 41, so 42 is the next
  // frame.
  screen_.prepare(ScreenShareSession{"screen-1", "ABC123", clock_->now() + 300, clock_->now(), 41});
  const std::string jpeg = cardJPEG(960, 540);

  RuntimeResponse first = frame("screen-1", 42, jpeg);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(json::parse(first.body), json::parse(R"({"accepted":true})"));

  struct Refused {
    std::string name, body;
    int status;
  };
  // Sent after frame 42 was accepted, so 42 is a repeat (409). The other cases use 50, which would
  // be a valid number, so they fail only on their session, Base64, JPEG, number or JSON.
  const std::vector<Refused> cases = {
      {"repeated number", R"({"id":"screen-1","sequence":42,"jpeg":")" + jpeg + "\"}", 409},
      {"other session", R"({"id":"screen-2","sequence":50,"jpeg":")" + jpeg + "\"}", 404},
      {"not Base64", R"({"id":"screen-1","sequence":50,"jpeg":"@@@@"})", 400},
      {"not a JPEG", R"({"id":"screen-1","sequence":50,"jpeg":"AAAA"})", 400},
      {"no number", R"({"id":"screen-1","jpeg":"AAAA"})", 400},
      {"not JSON", "jpeg", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send("POST", "frame", c.body).status, c.status);
  }
  // Numbers may skip (a frame lost on the way), never go back.
  EXPECT_EQ(frame("screen-1", 44, cardJPEG(540, 960)).status, 200);

  auto accepted = screen_.acceptedFrames();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].sequence, 42);
  EXPECT_EQ(accepted[0].width, 960u);
  EXPECT_EQ(accepted[0].height, 540u);
  EXPECT_EQ(accepted[0].jpegBytes, base64Decode(jpeg)->size());
  EXPECT_EQ(accepted[1].sequence, 44);
  EXPECT_EQ(accepted[1].width, 540u);
  // frames() records every frame POST, refused ones too: 2 accepted plus 6 refused makes 8.
  EXPECT_EQ(screen_.frames().size(), 2u + cases.size());
  EXPECT_EQ(screen_.session()->sequence, 44);

  // Advancing by exactly the 300 to expiry already makes the session gone (410), so it expires at
  // its time, not after.
  clock_->advance(300);
  EXPECT_EQ(frame("screen-1", 45, jpeg).status, 410);
}

TEST_F(ScreenShareRuntimeTest, FailureKnobAndStop) {
  screen_.prepare(ScreenShareSession{"screen-1", "ABC123", clock_->now() + 300, clock_->now(), 0});
  // The knob fails the next two frames with 503 without accepting them; the third goes through.
  screen_.knobs().failFrames = 2;
  const std::string jpeg = cardJPEG(64, 64);
  EXPECT_EQ(frame("screen-1", 1, jpeg).status, 503);
  EXPECT_EQ(frame("screen-1", 2, jpeg).status, 503);
  EXPECT_EQ(frame("screen-1", 3, jpeg).status, 200);
  EXPECT_EQ(screen_.acceptedFrames().size(), 1u);

  EXPECT_EQ(send("POST", "stop", R"({"id":"screen-1"})").status, 200);
  EXPECT_FALSE(screen_.session());
  EXPECT_EQ(send("POST", "stop", R"({"id":"screen-1"})").status, 404);
  // Both stop attempts are recorded, including the one refused with 404.
  EXPECT_EQ(screen_.stops(), (std::vector<std::string>{"screen-1", "screen-1"}));
  // With the session stopped, a frame finds no session and gets 404.
  EXPECT_EQ(frame("screen-1", 4, jpeg).status, 404);
  // Other paths go to the fallback, 404 without one.
  RuntimeRequest other;
  other.method = "GET";
  other.path = "/api/mobile/v1/session";
  EXPECT_EQ(runUntilComplete(runtime_(other)).status, 404);
}

}  // namespace
}  // namespace tamrel
