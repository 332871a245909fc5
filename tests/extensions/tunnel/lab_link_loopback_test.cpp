// The lab link over the real WebSocket layer to the lab-server double on 127.0.0.1 (TLS with a
// test CA), on real time: what the server sees when the link ends.

#include <gtest/gtest.h>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/clock/clock.hpp"
#include "testing/lab_server/lab_server_double.hpp"

namespace tamrel {
namespace {

class LabLinkLoopbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<LabServerTransport> start(double expiresIn) {
    const auto connectTo = lab_.connectTo();
    const std::string trusted = ca_.certificatePEM();
    auto link = LabServerTransport::create(
        lab_.command(lab_.issueLink(), clock::now() + expiresIn), queue_, [](auto) {},
        [this] { ++connected_; }, [] {},
        [this](std::string reason, long code) { stops_.emplace_back(std::move(reason), code); },
        [connectTo, trusted](WebSocketSessionConfiguration c,
                             std::weak_ptr<WebSocketSessionDelegate> d) {
          c.connectTo = {connectTo};
          c.additionalTrustedCertificatesPEM = trusted;
          return makeWebSocketSession(std::move(c), std::move(d));
        });
    link->start();
    return link;
  }

  TestCertificateAuthority ca_;
  LabServerDouble lab_{EventLoop::context(), ca_, "lab-loop" + std::string(labTunnelDomainSuffix)};
  DispatchQueue queue_{"tamrel.local-automation.packets"};
  int connected_ = 0;
  std::vector<std::pair<std::string, long>> stops_;
};

TEST_F(LabLinkLoopbackTest, AtTheDeadlineTheServerReceivesACloseFrameWithGoingAway) {
  // The socket's resource time-out and the deadline end together; whichever the loop runs
  // first, the link stops with "deadline" and the server reads a close frame with 1001.
  auto link = start(1.5);
  EventLoop::runWhile([&] { return connected_ == 0 && stops_.empty(); }, 20, "the server's hello");
  ASSERT_EQ(connected_, 1);
  EventLoop::runWhile([&] { return stops_.empty() || lab_.closeCodes().empty(); }, 20,
                      "the deadline and the server's view of the close");
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], (std::pair<std::string, long>("deadline", 0)));
  EXPECT_EQ(lab_.closeCodes(), std::vector<std::uint16_t>{1001});
}

TEST_F(LabLinkLoopbackTest, AStopClosesWithGoingAway) {
  auto link = start(600);
  EventLoop::runWhile([&] { return connected_ == 0 && stops_.empty(); }, 20, "the server's hello");
  ASSERT_EQ(connected_, 1);
  link->stop();
  EventLoop::runWhile([&] { return lab_.closeCodes().empty(); }, 20,
                      "the server's view of the close");
  EXPECT_EQ(stops_, (std::vector<std::pair<std::string, long>>{{"user_stop", 0}}));
  EXPECT_EQ(lab_.closeCodes(), std::vector<std::uint16_t>{1001});
}

}  // namespace
}  // namespace tamrel
