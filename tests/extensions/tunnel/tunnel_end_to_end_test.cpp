// The tunnel on a real TUN device, in a network namespace the test makes for itself: TCP from
// 10.7.0.2 to 10.7.0.1 is reflected by the tunnel alone, and then travels over the sealed
// WebSocket to the lab-server double and back. No packet leaves the namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "extensions/tunnel/packet_tunnel_provider.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/json/json.hpp"
#include "platform/tunnel/tun_tunnel_system.hpp"
#include "testing/lab_server/lab_server_double.hpp"
#include "testing/network_namespace/network_namespace.hpp"

namespace tamrel {
namespace {

// Before main, so before any thread.
const NetworkNamespace& kNamespace = enterPrivateNetworkNamespace();

using Bytes = std::vector<std::uint8_t>;

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Connects from 10.7.0.2 to 10.7.0.1:49152, which the tunnel turns into a connection to the
// listener on 10.7.0.2:49152; sends `rounds` messages and reads each one back through the
// listener's echo. Blocking sockets on a thread of their own; returns an empty string or what
// failed.
std::string echoThroughTunnel(int rounds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto local = address("10.7.0.2", 49152);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 4) != 0) {
    ::close(listener);
    return "listen on 10.7.0.2:49152";
  }
  std::string failure;
  std::thread server([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(peer, buffer, n, MSG_NOSIGNAL) != n) break;
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  auto from = address("10.7.0.2", 0);
  auto to = address("10.7.0.1", 49152);
  if (::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    failure = std::string("connect through the tunnel: ") + std::strerror(errno);
  }
  for (int i = 0; i < rounds && failure.empty(); ++i) {
    const std::string message = "echo " + std::to_string(i) + std::string(100 * i, 'x');
    if (::send(client, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
      failure = "send";
      break;
    }
    std::string got;
    char buffer[4096];
    while (got.size() < message.size()) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got != message) failure = "echo " + std::to_string(i) + " came back as \"" + got.substr(0, 40) + "\"";
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  return failure;
}

// Runs the echo on a thread while the loop carries the tunnel's work.
std::string echoWhileTheLoopRuns(int rounds) {
  std::atomic<bool> done = false;
  std::string failure;
  std::thread echo([&] {
    failure = echoThroughTunnel(rounds);
    done = true;
    EventLoop::post([] {});
  });
  EventLoop::runWhile([&] { return !done; }, 60, "!done");
  echo.join();
  return failure;
}

boost::json::object statusOf(PacketTunnelProvider& provider) { return provider.statusObject(); }

class TunnelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNamespace.entered) GTEST_SKIP() << kNamespace.reason;
    lab_.emplace(EventLoop::context(), ca_, "lab-e2e" + std::string(labTunnelDomainSuffix));
    const auto connectTo = lab_->connectTo();
    const std::string trusted = ca_.certificatePEM();
    provider_ = std::make_shared<PacketTunnelProvider>(
        [connectTo, trusted](WebSocketSessionConfiguration c, std::weak_ptr<WebSocketSessionDelegate> d) {
          c.connectTo = {connectTo};
          c.additionalTrustedCertificatesPEM = trusted;
          return makeWebSocketSession(std::move(c), std::move(d));
        });
    system_ = std::make_shared<TunTunnelSystem>([this](std::optional<Error> e) { cancels_.push_back(e); }, "tlab%d");
    provider_->attach(system_);
    bool started = false;
    provider_->startTunnel({}, [&](std::optional<Error> error) {
      EXPECT_FALSE(error) << error->what();
      started = true;
    });
    EventLoop::runWhile([&] { return !started; }, 60, "!started");
  }

  void TearDown() override {
    if (!provider_) return;
    stopTunnel();
    system_.reset();
    provider_.reset();
    lab_.reset();
    EventLoop::runUntilIdle();
  }

  void stopTunnel() {
    bool stopped = false;
    provider_->stopTunnel(PacketTunnelStopReason::userInitiated, [&] { stopped = true; });
    EventLoop::runWhile([&] { return !stopped; }, 60, "!stopped");
  }

  // Stops the tunnel and starts it again; the stop takes any link with it.
  void restartTunnel() {
    stopTunnel();
    bool started = false;
    provider_->startTunnel({}, [&](std::optional<Error>) { started = true; });
    EventLoop::runWhile([&] { return !started; }, 60, "!started");
    cancels_.clear();
  }

  std::string send(const Bytes& message) {
    std::optional<Bytes> reply;
    bool replied = false;
    provider_->handleAppMessage(message, [&](std::optional<Bytes> r) {
      reply = std::move(r);
      replied = true;
    });
    EventLoop::runWhile([&] { return !replied; }, 60, "!replied");
    return reply ? std::string(reply->begin(), reply->end()) : "<no data>";
  }

  std::string probe(const boost::json::object& command) {
    const std::string text = json::write(command);
    return send(Bytes(text.begin(), text.end()));
  }

  TestCertificateAuthority ca_;
  std::optional<LabServerDouble> lab_;
  std::shared_ptr<PacketTunnelProvider> provider_;
  std::shared_ptr<TunTunnelSystem> system_;
  std::vector<std::optional<Error>> cancels_;
};

TEST_F(TunnelEndToEndTest, WithoutALinkTheTunnelReflectsTCPBetweenItsTwoAddresses) {
  EXPECT_EQ(echoWhileTheLoopRuns(3), "");
  const auto st = statusOf(*provider_);
  EXPECT_GT(st.at("accepted").as_int64(), 6) << json::write(st);
  EXPECT_EQ(st.at("phase"), "reading_packets");
}

TEST_F(TunnelEndToEndTest, WithALinkTheEchoTravelsThroughTheLabServer) {
  EXPECT_EQ(probe(lab_->command(lab_->issueLink(), ::time(nullptr) + 300.0)), "started");
  EventLoop::runWhile([&] { return statusOf(*provider_).at("serverState") == "connecting"; }, 60,
                      "statusOf(*provider_).at(\"serverState\") == \"connecting\"");
  ASSERT_EQ(statusOf(*provider_).at("serverState"), "connected") << json::write(statusOf(*provider_));

  EXPECT_EQ(echoWhileTheLoopRuns(3), "");
  const auto st = statusOf(*provider_);
  EXPECT_GT(lab_->packetsReflected(), 6u);
  // Every packet the double reflected came through the tunnel (the last ones may still be on
  // their way when the echo ends).
  EXPECT_GE(st.at("accepted").as_int64(), static_cast<std::int64_t>(lab_->packetsReflected()));
  EXPECT_EQ(st.at("rejectionReasons"), boost::json::object{});
  EXPECT_EQ(lab_->authorizations().size(), 1u);
  EXPECT_TRUE(cancels_.empty());

  // The system stops the tunnel: the link closes with "going away".
  bool stopped = false;
  provider_->stopTunnel(PacketTunnelStopReason::userInitiated, [&] { stopped = true; });
  EventLoop::runWhile([&] { return !stopped || lab_->closeCodes().empty(); }, 60,
                      "!stopped || lab_->closeCodes().empty()");
  EXPECT_EQ(lab_->closeCodes(), std::vector<std::uint16_t>{1001});
}

TEST_F(TunnelEndToEndTest, ScriptedServerFaultsEndTheLinkWithTheirReasons) {
  struct Case {
    LabServerDouble::Mode mode;
    const char* reason;
    long code;
  };
  const Case cases[] = {
      {LabServerDouble::Mode::remoteStop, "remote_stop", 0},
      {LabServerDouble::Mode::textFrame, "invalid_packet", -1011},
      {LabServerDouble::Mode::counterGap, "invalid_packet", -1011},
      {LabServerDouble::Mode::badPacket, "invalid_packet", -1011},
      {LabServerDouble::Mode::closeWithCode, "socket_closed", 4321},
      {LabServerDouble::Mode::dropWithoutClose, "receive_error", -1005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each case on a freshly started tunnel.
    restartTunnel();
    lab_->setMode(c.mode, 4321);
    ASSERT_EQ(probe(lab_->command(lab_->issueLink(), ::time(nullptr) + 300.0)), "started");
    EventLoop::runWhile([&] { return cancels_.empty(); }, 60, "cancels_.empty()");
    const Error& e = cancels_.at(0).value();
    EXPECT_EQ(e.domain(), "TamrelLabServerTransport");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.userInfo().at("labStopReason"), c.reason);
    const auto st = statusOf(*provider_);
    EXPECT_EQ(st.at("serverStopReason"), c.reason);
    EXPECT_EQ(st.at("phase"), "server_probe_stopped");
  }

  // A wrong token is refused at the upgrade: the socket fails as a bad server response.
  restartTunnel();
  lab_->setMode(LabServerDouble::Mode::normal);
  auto command = lab_->command(lab_->issueLink(), ::time(nullptr) + 300.0);
  command["token"] = std::string(64, 'e');
  ASSERT_EQ(probe(command), "started");
  EventLoop::runWhile([&] { return cancels_.empty(); }, 60, "cancels_.empty()");
  EXPECT_EQ(cancels_.at(0)->code(), -1011);
  EXPECT_GE(lab_->upgradesRefused(), 1u);
}

}  // namespace
}  // namespace tamrel
