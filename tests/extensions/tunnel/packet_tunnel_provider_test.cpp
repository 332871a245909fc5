// The packet-tunnel provider with a fake system, packet flow and socket, on manual time.

#include <gtest/gtest.h>

#include "extensions/tunnel/local_packet.hpp"
#include "extensions/tunnel/packet_tunnel_provider.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/manual_time.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "testing/lab_server/lab_server_cipher.hpp"
#include "tests/extensions/tunnel/packet_builder.hpp"
#include "tests/extensions/tunnel/tunnel_fakes.hpp"

namespace tamrel {
// A namespace of this file's own, so that its using-directive reaches no other file compiled in
// the same batch.
namespace provider_test {
namespace {

using namespace tunnel_fakes;
using testing_packets::makePacket;
using testing_packets::PacketSpec;

// Copies the characters of s without any terminator; app messages such as "status" and serialized
// JSON commands are sent this way.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every call draws new random bytes, so each command carries its own secret, id and token. The
// url's host is built from labTunnelDomainSuffix.
boost::json::object freshCommand() {
  boost::json::object o;
  o["operation"] = "server_probe";
  o["url"] = "wss://lab-1" + std::string(labTunnelDomainSuffix) + "/lab-packets";
  // The secret is 32 random bytes in base64; connectLink decodes the same field to build the test
  // server's cipher.
  o["secret"] = base64Encode(crypto::randomBytes(32));
  o["id"] = hexEncode(crypto::randomBytes(16));
  o["token"] = hexEncode(crypto::randomBytes(32));
  // Expiry is clock::now() plus 600, so the command is still current when it is sent.
  o["expires"] = clock::now() + 600;
  return o;
}

// Each test gets a new provider, fake system, fake sessions and manual time, so no state carries
// over between tests.
class PacketTunnelProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider opens its links through the sessions_ factory, so the socket it uses is the
    // fake the test reaches through sessions_.socket().
    provider_ = std::make_shared<PacketTunnelProvider>(sessions_.factory());
    system_ = std::make_shared<FakeSystem>();
    // Settings and the packet flow that startTunnel uses all go through this fake system.
    provider_->attach(system_);
  }

  // Starts the tunnel and lets its settings succeed after `setupSeconds`.
  void start(double setupSeconds = 0) {
    // startTunnel only schedules its work (see the first test); runUntilIdle runs it, which
    // applies the settings.
    provider_->startTunnel({}, [this](std::optional<Error> e) { startResults_.push_back(e); });
    time_.runUntilIdle();
    // The clock moves between applying the settings and finishing them, which sets the reported
    // setup time; 0.2577 s is reported as 257 ms.
    time_.clock().advance(setupSeconds);
    // With no error argument the settings succeed; the next run delivers the start completion and
    // begins reading packets.
    system_->finishSettings();
    time_.runUntilIdle();
  }

  // Sends an app message and returns its reply; `replied` tells whether the completion ran.
  std::optional<Bytes> message(const Bytes& data, bool* replied = nullptr) {
    std::optional<Bytes> reply;
    bool called = false;
    provider_->handleAppMessage(data, [&](std::optional<Bytes> r) {
      reply = std::move(r);
      called = true;
    });
    // The reply is awaited by running pending work, so `called` and `reply` are read only after
    // scheduled work has run.
    time_.runUntilIdle();
    if (replied) *replied = called;
    return reply;
  }

  std::string command(const boost::json::object& o) {
    // A missing reply becomes "<no data>", so string comparisons in the tests still show what
    // happened.
    auto reply = message(bytes(json::write(o)));
    return reply ? std::string(reply->begin(), reply->end()) : "<no data>";
  }

  boost::json::object status() {
    auto reply = message(bytes("status"));
    EXPECT_TRUE(reply);
    return json::parse(std::string(reply->begin(), reply->end())).as_object();
  }

  // Starts a link with `command` and lets the server answer its hello.
  std::shared_ptr<LabServerCipher> connectLink(const boost::json::object& c) {
    EXPECT_EQ(command(c), "started");
    // The server side uses the same decoded secret and id as the command, so it can open what the
    // provider seals and seal what the provider opens.
    auto server = std::make_shared<LabServerCipher>(
        base64Decode(std::string(c.at("secret").as_string())).value(),
        std::string(c.at("id").as_string()));
    // Completing the pending send lets the provider's hello go out; the link test below shows it
    // opens to 'H'.
    sessions_.socket().completeSend();
    // The sealed 'H' answers the hello; after it the status reports serverState "connected".
    sessions_.socket().deliverBinary(server->seal(Bytes{'H'}));
    return server;
  }

  // Declared first, time_ is destroyed last, after the provider and the fakes.
  ManualTime time_;
  FakeSessions sessions_;
  std::shared_ptr<PacketTunnelProvider> provider_;
  std::shared_ptr<FakeSystem> system_;
  // One entry per start completion, in order; an empty optional means the start succeeded.
  std::vector<std::optional<Error>> startResults_;
};

TEST_F(PacketTunnelProviderTest, StartAppliesThePointToPointSettingsAndReadsPackets) {
  EXPECT_EQ(provider_->phase(), "idle");
  provider_->startTunnel({}, [this](std::optional<Error> e) { startResults_.push_back(e); });
  // The settings are applied only after runUntilIdle, not during startTunnel.
  EXPECT_TRUE(system_->applied.empty()) << "the system's call only schedules work";
  time_.runUntilIdle();
  ASSERT_EQ(system_->applied.size(), 1u);
  const auto& s = system_->applied[0];
  EXPECT_EQ(s.tunnelRemoteAddress, "10.7.0.1");
  ASSERT_TRUE(s.ipv4Settings);
  EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"10.7.0.2"});
  EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.252"});
  ASSERT_EQ(s.ipv4Settings->includedRoutes.size(), 1u);
  EXPECT_EQ(s.ipv4Settings->includedRoutes[0].destinationAddress, "10.7.0.1");
  EXPECT_EQ(s.ipv4Settings->includedRoutes[0].destinationSubnetMask, "255.255.255.255");
  EXPECT_TRUE(s.ipv4Settings->excludedRoutes.empty());
  EXPECT_EQ(s.mtu, 1280);
  // The phase stays setting_routes until finishSettings is called and the pending work runs.
  EXPECT_EQ(provider_->phase(), "setting_routes");

  // 0.2577 s of setup becomes setupMilliseconds 257 below, truncated rather than rounded to 258.
  time_.clock().advance(0.2577);
  system_->finishSettings();
  time_.runUntilIdle();
  ASSERT_EQ(startResults_.size(), 1u);
  EXPECT_FALSE(startResults_[0]);
  EXPECT_EQ(system_->flow.reads, 1u);
  const auto st = status();
  // Status has exactly 14 keys; this test checks only some of them.
  EXPECT_EQ(st.size(), 14u);
  EXPECT_EQ(st.at("active"), true);
  EXPECT_EQ(st.at("phase"), "reading_packets");
  EXPECT_EQ(st.at("setupMilliseconds"), 257) << "whole milliseconds, truncated";
  EXPECT_EQ(st.at("errorCode"), 0);
  EXPECT_EQ(st.at("serverState"), "idle");
  EXPECT_EQ(st.at("serverStopReason"), "none");
  EXPECT_EQ(st.at("serverCloseCode"), 0);
  EXPECT_EQ(st.at("serverFlow"), boost::json::object{});
  EXPECT_EQ(st.at("rejectionReasons"), boost::json::object{});
  EXPECT_EQ(st.at("endpoint"), "10.7.0.1:49152");
  EXPECT_EQ(st.at("interface"), "10.7.0.2/30");
}

TEST_F(PacketTunnelProviderTest, SettingsFailureAndOvertakenStartsReportTheirErrors) {
  provider_->startTunnel({}, [this](std::optional<Error> e) { startResults_.push_back(e); });
  time_.runUntilIdle();
  // Fails the settings with code 3, which status later reports as errorCode.
  system_->finishSettings(Error(tunnel_provider_error::domain, 3, "add address: Permission denied"));
  time_.runUntilIdle();
  ASSERT_EQ(startResults_.size(), 1u);
  ASSERT_TRUE(startResults_[0]);
  EXPECT_EQ(startResults_[0]->domain(), tunnel_provider_error::domain) << "the platform's error unchanged";
  EXPECT_EQ(status().at("phase"), "settings_failed");
  EXPECT_EQ(status().at("errorCode"), 3);
  EXPECT_EQ(status().at("active"), false);
  // A failed start never arms a read.
  EXPECT_EQ(system_->flow.reads, 0u);

  // A stop that comes before the settings completion.
  provider_->startTunnel({}, [this](std::optional<Error> e) { startResults_.push_back(e); });
  // The stop is issued while the settings are still pending.
  time_.runUntilIdle();
  provider_->stopTunnel(PacketTunnelStopReason::userInitiated, [] {});
  time_.runUntilIdle();
  // A successful settings completion that arrives after the stop does not revive the start; the
  // completion receives the cancellation error instead.
  system_->finishSettings();
  time_.runUntilIdle();
  ASSERT_EQ(startResults_.size(), 2u);
  ASSERT_TRUE(startResults_[1]);
  EXPECT_EQ(startResults_[1]->domain(), "TamrelLabTunnel");
  EXPECT_EQ(startResults_[1]->code(), 1);
  EXPECT_EQ(startResults_[1]->message(), "Tunnel start was cancelled");
  EXPECT_EQ(startResults_[1]->userInfo(),
            (boost::json::object{{"NSLocalizedDescriptionKey", "Tunnel start was cancelled"}}));
  EXPECT_EQ(provider_->phase(), "stopped");
  EXPECT_FALSE(provider_->active());
}

TEST_F(PacketTunnelProviderTest, WithoutALinkLocalPacketsAreReflectedAndTheRestCounted) {
  start();
  PacketSpec udp;
  udp.protocol = 17;
  PacketSpec fragment;
  fragment.flags = 0x20;
  const Bytes valid = makePacket(PacketSpec{});
  PacketSpec fromRemote;
  fromRemote.source = testing_packets::remote;
  fromRemote.destination = testing_packets::phone;
  // The second list gives each packet's address family. The third packet has valid bytes but
  // family 10, and it is counted under not_ipv4_family, so the family tag is checked as well as
  // the bytes. Trace: the first valid and fromRemote are accepted (2); udp, family 10, 39 bytes
  // and fragment are rejected (4).
  system_->flow.arrive({valid, makePacket(udp), valid, Bytes(39, 0x45), makePacket(fragment), makePacket(fromRemote)},
                       {2, 2, 10, 2, 2, 2});
  time_.runUntilIdle();
  ASSERT_EQ(system_->flow.writes.size(), 1u) << "the reflections of a batch go back in one write";
  ASSERT_EQ(system_->flow.writes[0].size(), 2u);
  EXPECT_EQ(system_->flow.writes[0][0], LocalPacket::reflected(valid).value());
  // Reflecting fromRemote (remote to phone, ports 50000 to 80) swaps its addresses back and yields
  // exactly the default packet, checksums unchanged.
  EXPECT_EQ(system_->flow.writes[0][1], makePacket(PacketSpec{}));
  EXPECT_EQ(system_->flow.writeFamilies[0], (std::vector<int>{2, 2}));
  EXPECT_EQ(system_->flow.reads, 2u) << "reading goes on batch after batch";

  auto st = status();
  EXPECT_EQ(st.at("accepted"), 2);
  EXPECT_EQ(st.at("rejected"), 4);
  EXPECT_EQ(st.at("rejectionReasons"),
            (boost::json::object{{"not_tcp", 1}, {"not_ipv4_family", 1}, {"invalid_ipv4", 1}, {"fragment", 1}}));

  // With writes failing, one batch holding one reflected packet makes writeFailures 1.
  system_->flow.writeSucceeds = false;
  system_->flow.arrive({valid}, {2});
  time_.runUntilIdle();
  EXPECT_EQ(status().at("writeFailures"), 1);
}

TEST_F(PacketTunnelProviderTest, AppMessagesGetTheirRepliesOrNoData) {
  // Before the settings complete a lab command is "busy".
  provider_->startTunnel({}, [](std::optional<Error>) {});
  time_.runUntilIdle();
  // The start has not finished its settings yet, so a valid command is refused as "busy".
  EXPECT_EQ(command(freshCommand()), "busy");
  system_->finishSettings();
  time_.runUntilIdle();

  auto otherOperation = freshCommand();
  otherOperation["operation"] = "server_stop";
  auto noOperation = freshCommand();
  noOperation.erase("operation");
  auto invalid = freshCommand();
  invalid["token"] = "short";
  auto padded = freshCommand();
  padded["padding"] = std::string(5000, 'x');
  // Invalid options padded to an exact length: read (and answered "invalid") up to 4,096 bytes.
  auto invalidOfLength = [&](std::size_t length) {
    auto c = invalid;
    // Padding is first set empty to measure the rest of the JSON, then filled with exactly the
    // missing number of 'x' characters, which need no escaping. For example, if the JSON with
    // empty padding is 300 bytes, a length of 4096 adds 3796 'x'.
    c["padding"] = "";
    c["padding"] = std::string(length - json::write(c).size(), 'x');
    const std::string text = json::write(c);
    EXPECT_EQ(text.size(), length);
    return bytes(text);
  };

  struct Case {
    const char* what;
    Bytes message;
    std::optional<std::string> reply;
  };
  // An empty reply means the completion ran but returned no data. An exact "status" is needed, so
  // "status\n" gets none. A 4,096-byte command is still parsed and answered "invalid", while 4,097
  // bytes get no data.
  const Case cases[] = {
      {"status with a newline", bytes("status\n"), std::nullopt},
      {"another operation", bytes(json::write(otherOperation)), std::nullopt},
      {"no operation", bytes(json::write(noOperation)), std::nullopt},
      {"a 5,000-byte command", bytes(json::write(padded)), std::nullopt},
      {"a 4,096-byte command", invalidOfLength(4096), std::string("invalid")},
      {"a 4,097-byte command", invalidOfLength(4097), std::nullopt},
      {"not JSON", bytes("{\"operation\":"), std::nullopt},
      {"a JSON array", bytes("[\"server_probe\"]"), std::nullopt},
      {"invalid options", bytes(json::write(invalid)), std::string("invalid")},
  };
  for (const auto& c : cases) {
    bool replied = false;
    auto reply = message(c.message, &replied);
    EXPECT_TRUE(replied) << c.what;
    EXPECT_EQ(reply ? std::optional<std::string>(std::string(reply->begin(), reply->end())) : std::nullopt, c.reply)
        << c.what;
  }
  EXPECT_EQ(provider_->remote(), nullptr) << "an invalid command changes nothing";
  EXPECT_EQ(status().at("phase"), "reading_packets");

  // Without a completion nothing is computed, and nothing breaks.
  provider_->handleAppMessage(bytes("status"), nullptr);
  time_.runUntilIdle();

  // Once the invalid commands have changed nothing, a valid one starts a link and moves the phase
  // to server_probe.
  EXPECT_EQ(command(freshCommand()), "started");
  EXPECT_EQ(status().at("phase"), "server_probe");
  EXPECT_EQ(status().at("serverState"), "connecting");
  EXPECT_EQ(command(freshCommand()), "busy") << "one link per tunnel";
}

TEST_F(PacketTunnelProviderTest, WithALinkPacketsGoToTheServerAndComeBack) {
  start();
  auto server = connectLink(freshCommand());
  EXPECT_EQ(status().at("serverState"), "connected");
  auto& socket = sessions_.socket();

  PacketSpec lowPort;
  lowPort.sourcePort = 1000;
  PacketSpec fromRemote;
  fromRemote.source = testing_packets::remote;
  fromRemote.destination = testing_packets::phone;
  const Bytes valid = makePacket(PacketSpec{});
  // Trace: valid with family 2 is accepted and sent. Source port 1000, remote to phone, and family
  // 10 are rejected. That gives accepted 1 and rejected 3, yet with a link no reasons are
  // recorded.
  system_->flow.arrive({valid, makePacket(lowPort), makePacket(fromRemote), valid}, {2, 2, 2, 10});
  time_.runUntilIdle();
  auto st = status();
  EXPECT_EQ(st.at("accepted"), 1);
  EXPECT_EQ(st.at("rejected"), 3);
  EXPECT_EQ(st.at("rejectionReasons"), boost::json::object{}) << "no reasons with a link";
  EXPECT_TRUE(system_->flow.writes.empty()) << "nothing is reflected locally";
  // sent[0] is the hello and sent[1] the one accepted packet.
  ASSERT_EQ(socket.sent.size(), 2u);
  // A packet travels in a frame of 'P' followed by its raw bytes.
  Bytes expected{'P'};
  expected.insert(expected.end(), valid.begin(), valid.end());
  EXPECT_EQ(server->open(socket.sent[0]), Bytes{'H'});
  EXPECT_EQ(server->open(socket.sent[1]), expected);

  // A server packet is written alone and is not counted as accepted.
  PacketSpec back = fromRemote;
  back.sourcePort = 80;
  back.destinationPort = 50000;
  Bytes plaintext{'P'};
  const Bytes backPacket = makePacket(back);
  plaintext.insert(plaintext.end(), backPacket.begin(), backPacket.end());
  // The server's sealed 'P' frame is written to the flow as a batch of one packet.
  socket.deliverBinary(server->seal(plaintext));
  ASSERT_EQ(system_->flow.writes.size(), 1u);
  EXPECT_EQ(system_->flow.writes[0], PacketFlow::Packets{backPacket});
  EXPECT_EQ(status().at("accepted"), 1);
  // serverFlow holds five counters, the same keys shown in the lab error's labFlowMetrics below.
  EXPECT_EQ(status().at("serverFlow").as_object().size(), 5u);
}

TEST_F(PacketTunnelProviderTest, PacketsDroppedByAFullSendQueueCountNowhere) {
  start();
  auto server = connectLink(freshCommand());
  const Bytes valid = makePacket(PacketSpec{});
  // One batch larger than the queue: the first packet goes in flight, 256 wait, the rest are
  // dropped by the link and are neither accepted nor rejected.
  system_->flow.arrive(PacketFlow::Packets(300, valid), std::vector<int>(300, 2));
  // Trace with 300 packets: 1 goes in flight and 256 are queued, so accepted is 257. The other 300
  // - 257 = 43 are congestionDrops and appear in neither accepted nor rejected.
  time_.runUntilIdle();
  const auto st = status();
  EXPECT_EQ(st.at("accepted"), 257);
  EXPECT_EQ(st.at("rejected"), 0);
  EXPECT_EQ(st.at("serverFlow").at("congestionDrops"), 43);
  EXPECT_EQ(st.at("serverFlow").at("queued"), 256);
}

TEST_F(PacketTunnelProviderTest, AFullSendQueueHoldsReadingUntilTheLinkDrains) {
  start();
  auto server = connectLink(freshCommand());
  auto& socket = sessions_.socket();
  const Bytes valid = makePacket(PacketSpec{});
  // The first packet goes in flight; 64 more wait and pause the queue.
  system_->flow.arrive(PacketFlow::Packets(65, valid), std::vector<int>(65, 2));
  // All 65 packets are accepted (1 in flight, 64 queued), and the next read is held back.
  time_.runUntilIdle();
  const std::size_t readsWhenPaused = system_->flow.reads;
  EXPECT_FALSE(system_->flow.readArmed) << "no read while the link's queue is paused";
  EXPECT_EQ(status().at("accepted"), 65);

  // Sends are finished one at a time until reading resumes. The sendsInFlight check ends the loop
  // if nothing is left to complete.
  while (socket.sendsInFlight.size() > 0 && !system_->flow.readArmed) {
    socket.completeSend();
    time_.runUntilIdle();
  }
  EXPECT_TRUE(system_->flow.readArmed) << "labLinkWritable issues the next read";
  // Exactly one new read is armed once the queue drains.
  EXPECT_EQ(system_->flow.reads, readsWhenPaused + 1);
  EXPECT_EQ(status().at("serverFlow").at("readResumes"), 1);
}

TEST_F(PacketTunnelProviderTest, ALinkThatEndsOnItsOwnCancelsTheTunnelWithTheLabError) {
  start();
  auto server = connectLink(freshCommand());
  // A sealed 'X' from the server ends the link on the server's side, recorded as remote_stop.
  sessions_.socket().deliverBinary(server->seal(Bytes{'X'}));
  time_.runUntilIdle();
  auto st = status();
  EXPECT_EQ(st.at("phase"), "server_probe_stopped");
  EXPECT_EQ(st.at("serverState"), "stopped");
  EXPECT_EQ(st.at("serverStopReason"), "remote_stop");
  EXPECT_EQ(st.at("serverCloseCode"), 0);
  EXPECT_EQ(st.at("active"), false);
  ASSERT_EQ(system_->cancels.size(), 1u);
  const Error& e = system_->cancels[0].value();
  EXPECT_EQ(e.domain(), "TamrelLabServerTransport");
  EXPECT_EQ(e.code(), 0);
  EXPECT_EQ(e.message(), "Lab connection ended");
  // The lab error carries the stop reason and a snapshot of the five flow counters. queuePeak 1
  // reflects what was queued while the link was open.
  const boost::json::object userInfo{
      {"NSLocalizedDescriptionKey", "Lab connection ended"},
      {"labStopReason", "remote_stop"},
      {"labFlowMetrics",
       {{"queued", 0},
        {"queuePeak", 1},
        {"congestionDrops", 0},
        {"readPauses", 0},
        {"readResumes", 0}}},
  };
  EXPECT_EQ(e.userInfo(), userInfo);

  // The ended link stays: a new command is "busy", also after a new start.
  EXPECT_EQ(command(freshCommand()), "busy");
  // The ended link is still held, so even after a fresh start a new command is "busy".
  start();
  EXPECT_EQ(command(freshCommand()), "busy");
}

TEST_F(PacketTunnelProviderTest, ASystemStopEndsTheLinkWithoutTheLabError) {
  start();
  auto server = connectLink(freshCommand());
  bool stopped = false;
  provider_->stopTunnel(PacketTunnelStopReason::userInitiated, [&] { stopped = true; });
  time_.runUntilIdle();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sessions_.socket().cancelledWith, 1001);
  auto st = status();
  EXPECT_EQ(st.at("phase"), "stopped");
  EXPECT_EQ(st.at("serverState"), "stopped");
  EXPECT_EQ(st.at("serverStopReason"), "none");
  // The stop came from the system, so the provider reports no cancel back to it.
  EXPECT_TRUE(system_->cancels.empty());
  // The link is released, which is why the start below may open a new one.
  EXPECT_EQ(provider_->remote(), nullptr);

  // A later start may open a new link.
  start();
  EXPECT_EQ(command(freshCommand()), "started");
}

}  // namespace
}  // namespace provider_test
}  // namespace tamrel
