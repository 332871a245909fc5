// The lab link against a socket the test drives by hand, on manual time.

#include <gtest/gtest.h>

#include <algorithm>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/manual_time.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "testing/lab_server/lab_server_cipher.hpp"
#include "tests/extensions/tunnel/packet_builder.hpp"
#include "tests/extensions/tunnel/tunnel_fakes.hpp"

namespace tamrel {
// A namespace of this file's own, so that its using-directive reaches no other file compiled in
// the same batch.
namespace lab_transport_test {
namespace {

using namespace tunnel_fakes;
using testing_packets::makePacket;
using testing_packets::PacketSpec;

// A single label under the lab tunnel suffix, the only host shape the options check accepts.
std::string labHost() { return "lab-7" + std::string(labTunnelDomainSuffix); }

// A command with fresh credentials (each link of a process needs its own secret and id).
boost::json::object freshOptions(double expiresIn = 600) {
  boost::json::object o;
  // Every field here is in a form the link accepts: a base64 32-byte secret, a 32-digit lower-case
  // hex id, a 64-digit hex token and a numeric expiry.
  o["operation"] = "server_probe";
  o["url"] = "wss://" + labHost() + "/lab-packets";
  // The secret and id are random because a secret and id pair may key only one link per process.
  o["secret"] = base64Encode(crypto::randomBytes(32));
  o["id"] = hexEncode(crypto::randomBytes(16));
  o["token"] = hexEncode(crypto::randomBytes(32));
  // expires is an absolute clock time; the default of 600 s ahead is within the 2,100 s limit.
  o["expires"] = clock::now() + expiresIn;
  return o;
}

Bytes one(char c) { return Bytes(1, static_cast<std::uint8_t>(c)); }

// A packet from the lab server to the phone that the lab filter accepts.
Bytes serverPacket(std::uint16_t phonePort = 50000) {
  // Remote port 80 to a phone port; the default of 50,000 is at or above 49,152, so the filter
  // accepts it, while 49,151 is refused.
  PacketSpec s;
  s.source = testing_packets::remote;
  s.destination = testing_packets::phone;
  s.sourcePort = 80;
  s.destinationPort = phonePort;
  return makePacket(s);
}

// The default spec, which send() accepts as a packet from the phone.
Bytes phonePacket() { return makePacket(PacketSpec{}); }

Bytes kindAnd(char kind, const Bytes& packet) {
  // One presized buffer: growing a 1-byte vector by insert trips a GCC 12 -Warray-bounds false
  // positive at -O2.
  Bytes out(1 + packet.size());
  // The kind byte comes first and the packet follows unchanged, so the result is one byte longer
  // than the packet.
  out[0] = static_cast<std::uint8_t>(kind);
  std::copy(packet.begin(), packet.end(), out.begin() + 1);
  return out;
}

class LabServerTransportTest : public ::testing::Test {
 protected:
  // Creates the link without starting it and records every callback; the fake session factory lets
  // the test drive the socket by hand.
  std::shared_ptr<LabServerTransport> make(const boost::json::object& options) {
    auto link = LabServerTransport::create(
        options, queue_, [this](Bytes p) { packets_.push_back(std::move(p)); },
        [this] { ++connected_; }, [this] { ++writable_; },
        [this](std::string reason, long code) { stops_.emplace_back(std::move(reason), code); },
        sessions_.factory());
    // server_ is keyed from the same secret and id, so the test can seal what the lab server would
    // send and open what the link sends. It is set only after create() succeeds.
    server_.emplace(base64Decode(std::string(options.at("secret").as_string())).value(),
                    std::string(options.at("id").as_string()));
    return link;
  }

  std::shared_ptr<LabServerTransport> started(double expiresIn = 600) {
    auto link = make(freshOptions(expiresIn));
    link->start();
    return link;
  }

  // Completes the hello's send and answers it with the server's hello.
  void connect() {
    // Only one send is in flight at a time, so the hello's send must complete before the next one
    // starts; then the server's hello arrives as its counter-1 message.
    sessions_.socket().completeSend();
    sessions_.socket().deliverBinary(server_->seal(one('H')));
  }

  // Time moves only when the test advances it, so the deadlines fire at exact moments.
  ManualTime time_;
  DispatchQueue queue_{"tamrel.local-automation.packets"};
  FakeSessions sessions_;
  std::optional<LabServerCipher> server_;
  std::vector<Bytes> packets_;
  int connected_ = 0;
  int writable_ = 0;
  std::vector<std::pair<std::string, long>> stops_;
};

TEST_F(LabServerTransportTest, InvalidOptionsAreRefusedWithBadURL) {
  const std::string host = labHost();
  const std::string suffix(labTunnelDomainSuffix);
  // The domain without its leading dot: the bare domain is refused, and only a label under it is
  // accepted.
  const std::string domain = suffix.substr(1);
  struct Case {
    const char* what;
    std::function<void(boost::json::object&)> bend;
  };
  // Each case bends one field of valid options, and create() must refuse it with badURL before
  // anything is opened.
  const Case cases[] = {
      {"scheme ws", [&](auto& o) { o["url"] = "ws://" + host + "/lab-packets"; }},
      {"scheme WSS", [&](auto& o) { o["url"] = "WSS://" + host + "/lab-packets"; }},
      {"longer path", [&](auto& o) { o["url"] = "wss://" + host + "/lab-packets/x"; }},
      {"query", [&](auto& o) { o["url"] = "wss://" + host + "/lab-packets?a=1"; }},
      {"empty query", [&](auto& o) { o["url"] = "wss://" + host + "/lab-packets?"; }},
      {"user part", [&](auto& o) { o["url"] = "wss://u@" + host + "/lab-packets"; }},
      {"the domain itself", [&](auto& o) { o["url"] = "wss://" + domain + "/lab-packets"; }},
      {"another domain", [&](auto& o) { o["url"] = "wss://lab.example.org/lab-packets"; }},
      {"suffix in upper case",
       [&](auto& o) {
         std::string upper = host;
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         o["url"] = "wss://" + upper + "/lab-packets";
       }},
      {"not a URL", [&](auto& o) { o["url"] = "wss://" + host + "/lab packets"; }},
      // The host as checked must be the host connected to: nothing percent-encoded.
      {"a NUL before the suffix",
       [&](auto& o) { o["url"] = "wss://evil.example%00" + host + "/lab-packets"; }},
      {"an IP address, a NUL, then the suffix",
       [&](auto& o) { o["url"] = "wss://127.0.0.1%00" + host + "/lab-packets"; }},
      {"an encoded hyphen", [&](auto& o) { o["url"] = "wss://lab%2D7" + suffix + "/lab-packets"; }},
      {"an encoded dot", [&](auto& o) { o["url"] = "wss://lab-7%2E" + domain + "/lab-packets"; }},
      {"an underscore", [&](auto& o) { o["url"] = "wss://lab_7" + suffix + "/lab-packets"; }},
      {"an IPv6 literal", [&](auto& o) { o["url"] = "wss://[::1]/lab-packets"; }},
      {"port 65,536", [&](auto& o) { o["url"] = "wss://" + host + ":65536/lab-packets"; }},
      {"port 99,999", [&](auto& o) { o["url"] = "wss://" + host + ":99999/lab-packets"; }},
      {"url missing", [&](auto& o) { o.erase("url"); }},
      {"31-byte secret", [&](auto& o) { o["secret"] = base64Encode(Bytes(31, 1)); }},
      {"33-byte secret", [&](auto& o) { o["secret"] = base64Encode(Bytes(33, 1)); }},
      {"secret with a line break",
       [&](auto& o) {
         std::string s = base64Encode(Bytes(32, 1));
         o["secret"] = s.substr(0, 20) + "\n" + s.substr(20);
       }},
      {"upper-case id", [&](auto& o) { o["id"] = "ABCDEF0123456789abcdef0123456789"; }},
      {"31-digit id", [&](auto& o) { o["id"] = std::string(31, 'a'); }},
      {"33-digit id", [&](auto& o) { o["id"] = std::string(33, 'a'); }},
      {"63-character token", [&](auto& o) { o["token"] = std::string(63, 'a'); }},
      {"65-character token", [&](auto& o) { o["token"] = std::string(65, 'a'); }},
      {"token as a number", [&](auto& o) { o["token"] = 7; }},
      {"expires as text", [&](auto& o) { o["expires"] = std::to_string(clock::now() + 60); }},
      {"expires now", [&](auto& o) { o["expires"] = clock::now(); }},
      {"expires 2,101 s ahead", [&](auto& o) { o["expires"] = clock::now() + 2101; }},
      {"expires missing", [&](auto& o) { o.erase("expires"); }},
  };
  for (const auto& c : cases) {
    // Fresh options for each case give a new pair, so only the bent field can cause the refusal
    // and not the reuse rule.
    auto options = freshOptions();
    c.bend(options);
    try {
      make(options);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(url_error::is(e, url_error::badURL)) << c.what << ": " << e.what();
    }
  }
  EXPECT_EQ(sessions_.last, nullptr) << "creation opens nothing";

  // The boundaries: 2,100 s ahead is accepted while 2,101 s is refused, and port 65,535 is
  // accepted while 65,536 is refused.
  auto edge = freshOptions();
  edge["expires"] = clock::now() + 2100;
  edge["extra"] = "ignored";
  EXPECT_NE(make(edge), nullptr) << "2,100 s ahead is accepted and unknown keys are ignored";
  auto highPort = freshOptions();
  highPort["url"] = "wss://" + host + ":65535/lab-packets";
  EXPECT_NE(make(highPort), nullptr) << "port 65,535 is accepted";
}

TEST_F(LabServerTransportTest, TheSameSecretAndIdNeverKeyASecondLink) {
  const auto options = freshOptions();
  // The first create() records the pair; the identical second one is refused with badURL.
  make(options);
  try {
    make(options);
    FAIL() << "a second link with the same keys would repeat the first link's nonces";
  } catch (const Error& e) {
    EXPECT_TRUE(url_error::is(e, url_error::badURL));
  }
  // Only the pair counts: the same secret under a fresh id is accepted.
  auto sameSecret = freshOptions();
  sameSecret["secret"] = options.at("secret");
  EXPECT_NE(make(sameSecret), nullptr) << "the same secret under a new id is a new pair of keys";
}

TEST_F(LabServerTransportTest, StartOpensTheSocketWithTheTokenAndSendsTheSealedHelloFirst) {
  auto options = freshOptions(900);
  auto link = make(options);
  link->start();
  const auto& session = *sessions_.last;
  // The request time-out is 20 s, and the resource time-out is the 900 s left until expiry.
  EXPECT_EQ(session.configuration.timeoutIntervalForRequest, 20);
  EXPECT_EQ(session.configuration.timeoutIntervalForResource, 900);
  auto& socket = sessions_.socket();
  EXPECT_EQ(socket.request.url, std::string(options.at("url").as_string()));
  // The only header is the bearer token.
  ASSERT_EQ(socket.request.headers.size(), 1u);
  EXPECT_EQ(socket.request.headers[0].first, "Authorization");
  EXPECT_EQ(socket.request.headers[0].second, "Bearer " + std::string(options.at("token").as_string()));
  // 2,073 = 8-byte counter + 2,049-byte plaintext + 16-byte tag, the largest sealed message.
  EXPECT_EQ(socket.maximumMessageSize, 2073u);
  EXPECT_TRUE(socket.resumed);
  EXPECT_EQ(socket.receivesArmed, 1u);
  ASSERT_EQ(socket.sent.size(), 1u);
  // The hello is 'H' plus 24 bytes, sealed with counter 1.
  EXPECT_EQ(socket.sent[0].size(), 25u);
  EXPECT_EQ(Bytes(socket.sent[0].begin(), socket.sent[0].begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(server_->open(socket.sent[0]), one('H'));

  // One send in flight: a packet waits until the hello's send completes.
  EXPECT_TRUE(link->send(phonePacket()));
  EXPECT_EQ(socket.sent.size(), 1u);
  socket.completeSend();
  ASSERT_EQ(socket.sent.size(), 2u);
  // A packet travels as the kind byte 'P' followed by the packet.
  EXPECT_EQ(server_->open(socket.sent[1]), kindAnd('P', phonePacket()));
  EXPECT_EQ(connected_, 0) << "connected only on the server's hello";
}

TEST_F(LabServerTransportTest, ServerMessagesReachTheTunnelAndKeepTheLoopReceiving) {
  auto link = started();
  connect();
  EXPECT_EQ(connected_, 1);
  sessions_.socket().deliverBinary(server_->seal(one('H')));
  EXPECT_EQ(connected_, 2) << "every server hello counts";
  sessions_.socket().deliverBinary(server_->seal(kindAnd('P', serverPacket())));
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0], serverPacket());
  // Four receives armed: one at start and one more after each of the three messages delivered.
  EXPECT_EQ(sessions_.socket().receivesArmed, 4u);
  EXPECT_TRUE(stops_.empty());

  // Kind 'X' is the server's stop: the link reports remote_stop with code 0, cancels the socket
  // with 1001 and invalidates the session.
  sessions_.socket().deliverBinary(server_->seal(one('X')));
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], (std::pair<std::string, long>("remote_stop", 0)));
  EXPECT_EQ(sessions_.socket().receivesArmed, 4u) << "no receive after the server's stop";
  EXPECT_EQ(sessions_.socket().cancelledWith, 1001);
  EXPECT_TRUE(sessions_.last->invalidated);
  EXPECT_FALSE(link->acceptingPackets());
}

TEST_F(LabServerTransportTest, InvalidServerMessagesStopTheLinkWithInvalidPacket) {
  struct Case {
    const char* what;
    std::function<std::variant<WebSocketMessage, Error>(LabServerCipher&)> message;
    long code;
  };
  // Every case stops the link with invalid_packet: -1011, except a failed tag, which keeps the
  // crypto code. A text frame is refused even though its contents are valid, and a hello must be
  // exactly one byte.
  const Case cases[] = {
      {"a text frame", [](LabServerCipher& s) { return WebSocketMessage{WebSocketMessage::Type::string, s.seal(one('H'))}; }, -1011},
      {"counter 2 first", [](LabServerCipher& s) { return WebSocketMessage{WebSocketMessage::Type::data, s.sealWithCounter(one('H'), 2)}; }, -1011},
      {"too short", [](LabServerCipher&) { return WebSocketMessage{WebSocketMessage::Type::data, Bytes(24, 0)}; }, -1011},
      {"a flipped bit", [](LabServerCipher& s) {
         Bytes m = s.seal(one('H'));
         m.back() ^= 1;
         return WebSocketMessage{WebSocketMessage::Type::data, m};
       }, crypto_error::authenticationFailure},
      {"a packet travelling the wrong way", [](LabServerCipher& s) { return WebSocketMessage{WebSocketMessage::Type::data, s.seal(kindAnd('P', phonePacket()))}; }, -1011},
      {"a phone port below 49,152", [](LabServerCipher& s) { return WebSocketMessage{WebSocketMessage::Type::data, s.seal(kindAnd('P', serverPacket(49151)))}; }, -1011},
      {"an unknown kind", [](LabServerCipher& s) { return WebSocketMessage{WebSocketMessage::Type::data, s.seal(one('Q'))}; }, -1011},
      {"a hello with more bytes", [](LabServerCipher& s) { return WebSocketMessage{WebSocketMessage::Type::data, s.seal(Bytes{'H', 'H'})}; }, -1011},
  };
  for (const auto& c : cases) {
    stops_.clear();
    // Each case gets a new link and a new pair; packets_ is not cleared, so it must stay empty
    // across all the cases.
    auto link = started();
    // Each message arrives as the link's first, before any hello, so the counter-2 case is out of
    // sequence.
    sessions_.socket().deliver(c.message(*server_));
    ASSERT_EQ(stops_.size(), 1u) << c.what;
    EXPECT_EQ(stops_[0].first, "invalid_packet") << c.what;
    EXPECT_EQ(stops_[0].second, c.code) << c.what;
    EXPECT_TRUE(packets_.empty()) << c.what;
  }
}

TEST_F(LabServerTransportTest, SocketFailuresStopOnceWithTheirReasonAndCode) {
  struct Case {
    const char* what;
    std::function<void(FakeSession&)> fail;
    std::string reason;
    long code;
  };
  // Each failure has its own reason; the code comes from the error, or from the close frame for
  // socket_closed.
  const Case cases[] = {
      {"failed receive", [](FakeSession& s) { s.socket->deliver(url_error::make(url_error::networkConnectionLost)); }, "receive_error", -1005},
      {"failed send", [](FakeSession& s) { s.socket->completeSend(url_error::make(url_error::networkConnectionLost)); }, "send_error", -1005},
      {"close frame", [](FakeSession& s) { s.delegate.lock()->didClose(*s.socket, 4000, {}); }, "socket_closed", 4000},
      {"task error", [](FakeSession& s) { s.delegate.lock()->didComplete(*s.socket, url_error::make(url_error::secureConnectionFailed)); }, "task_error", -1200},
  };
  for (const auto& c : cases) {
    stops_.clear();
    auto link = started();
    c.fail(*sessions_.last);
    // Whatever follows is ignored: only the first stop counts.
    link->stop("user_stop", 0);
    sessions_.last->delegate.lock()->didComplete(*sessions_.last->socket, url_error::make(url_error::cancelled));
    ASSERT_EQ(stops_.size(), 1u) << c.what;
    EXPECT_EQ(stops_[0], (std::pair<std::string, long>(c.reason, c.code))) << c.what;
    // Every failure also cancels the socket with 1001.
    EXPECT_EQ(sessions_.socket().cancelledWith, 1001) << c.what;
  }

  stops_.clear();
  auto link = started();
  // A completion without an error stops nothing.
  sessions_.last->delegate.lock()->didComplete(*sessions_.last->socket, std::nullopt);
  EXPECT_TRUE(stops_.empty()) << "a task that completes without an error stops nothing";
}

TEST_F(LabServerTransportTest, TheDeadlineStopsTheLinkAndWinsATimeOutOfTheSameMoment) {
  auto link = started(120);
  // Nothing stops at 119.9 s; the deadline fires at exactly 120 s.
  time_.advance(119.9);
  EXPECT_TRUE(stops_.empty());
  time_.advance(0.1);
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], (std::pair<std::string, long>("deadline", 0)));
  EXPECT_EQ(sessions_.socket().cancelledWith, 1001);

  // The socket's resource time-out ends at the same moment as the deadline: when it reports
  // first, the reason is still "deadline".
  stops_.clear();
  link = started(60);
  // The clock moves without running timers, so the time-out arrives before the deadline timer has
  // fired; since expiry has been reached, the reason is still deadline.
  time_.clock().advance(60);
  sessions_.socket().deliver(url_error::make(url_error::timedOut));
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], (std::pair<std::string, long>("deadline", 0)));
  // The deadline timer, now due, adds no second stop.
  time_.runUntilIdle();
  EXPECT_EQ(stops_.size(), 1u);

  // Before the expiry a time-out is the socket's failure.
  stops_.clear();
  // Due timers are run first, so the count taken next is a clean baseline.
  time_.runUntilIdle();
  const std::size_t timersBefore = time_.pendingTimers();
  link = started(60);
  time_.advance(20);
  // 40 s before expiry, a time-out is an ordinary task error carrying the error's own code.
  sessions_.last->delegate.lock()->didComplete(*sessions_.last->socket, url_error::make(url_error::timedOut));
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], (std::pair<std::string, long>("task_error", -1001)));
  time_.runUntilIdle();
  EXPECT_EQ(time_.pendingTimers(), timersBefore) << "a stop cancels the deadline";
}

TEST_F(LabServerTransportTest, ALinkWhoseExpiryIsUnderASecondAwayStillLivesOneSecond) {
  auto link = started(0.5);
  // An expiry half a second away is raised to one second, both for the socket's resource time-out
  // and for the deadline.
  EXPECT_EQ(sessions_.last->configuration.timeoutIntervalForResource, 1);
  time_.advance(0.9);
  EXPECT_TRUE(stops_.empty()) << "the deadline is a second away, not half a second";
  time_.advance(0.1);
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], (std::pair<std::string, long>("deadline", 0)));
}

TEST_F(LabServerTransportTest, AFullSendQueuePausesReadingAndDrainingResumesIt) {
  auto link = started();
  connect();
  // One send in flight holds the queue.
  ASSERT_TRUE(link->send(phonePacket()));
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(link->send(phonePacket()));
  EXPECT_TRUE(link->acceptingPackets()) << "63 waiting";
  // The 64th waiting packet pauses reading and counts one pause.
  ASSERT_TRUE(link->send(phonePacket()));
  EXPECT_FALSE(link->acceptingPackets()) << "64 waiting";
  EXPECT_EQ(link->flowMetrics().at("readPauses"), 1);

  auto& socket = sessions_.socket();
  // Each completion moves the next waiting packet into flight; 47 completions take the queue from
  // 64 to 17.
  for (int waiting = 64; waiting > 17; --waiting) socket.completeSend();
  EXPECT_FALSE(link->acceptingPackets()) << "17 waiting";
  socket.completeSend();  // the pop that leaves 16 clears the pause...
  EXPECT_TRUE(link->acceptingPackets());
  // onWritable fires when the send of the packet whose pop cleared the pause completes, not at the
  // pop itself.
  EXPECT_EQ(writable_, 0) << "...and onWritable waits for that plaintext's send";
  socket.completeSend();
  EXPECT_EQ(writable_, 1);
  while (!socket.sendsInFlight.empty()) socket.completeSend();
  EXPECT_EQ(writable_, 1);

  const auto metrics = link->flowMetrics();
  EXPECT_EQ(metrics.at("queued"), 0);
  // The peak is 64 because the packet in flight is not counted as queued.
  EXPECT_EQ(metrics.at("queuePeak"), 64);
  EXPECT_EQ(metrics.at("readResumes"), 1);

  // A refused packet changes no counter.
  PacketSpec lowPort;
  // A source port of 49,151 is below 49,152, so the filter refuses the packet before it reaches
  // the queue.
  lowPort.sourcePort = 49151;
  EXPECT_FALSE(link->send(makePacket(lowPort)));
  EXPECT_EQ(link->flowMetrics(), metrics);

  // After the stop nothing is queued; the counters survive the reset.
  link->stop();
  EXPECT_FALSE(link->send(phonePacket()));
  EXPECT_EQ(link->flowMetrics().at("queuePeak"), 64);
}

}  // namespace
}  // namespace lab_transport_test
}  // namespace tamrel
