/*
 * Records what a tunnel provider does to its WebSocket session, socket, packet flow and system,
 * and keeps every completion the provider hands over so the test can fire it later by hand.
 * FakeSessions::factory builds a FakeSession, and that session builds a FakeSocket when the
 * provider asks for a web socket task. Sends and settings queue their completions oldest first. A
 * receive or a read keeps only its latest completion. Nothing completes on its own: the test calls
 * completeSend, deliver, arrive or finishSettings in the order the scenario needs.
 */
#pragma once
// In-process stand-ins for the tunnel's seams: a WebSocket session whose socket the test drives
// by hand, and a tunnel system with a packet flow that records what the provider does.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/tunnel/packet_tunnel_provider_base.hpp"
#include "platform/websocket/web_socket.hpp"

namespace tamrel::tunnel_fakes {

using Bytes = std::vector<std::uint8_t>;

struct FakeSocket final : WebSocketTask {
  WebSocketRequest request;
  std::size_t maximumMessageSize = 0;
  bool resumed = false;
  std::vector<Bytes> sent;                 // every message handed to send, in order
  // Completions of sends not yet finished, oldest at the front; completeSend pops from the front.
  std::deque<SendCompletion> sendsInFlight;
  // Only the latest receive is kept: a second receive before deliver replaces the first, though
  // receivesArmed still counts both.
  ReceiveCompletion receiveArmed;
  std::size_t receivesArmed = 0;
  // Empty until cancel runs, so a test can tell whether the provider ever closed the socket and
  // with which code.
  std::optional<std::uint16_t> cancelledWith;

  void setMaximumMessageSize(std::size_t bytes) override { maximumMessageSize = bytes; }
  void resume() override { resumed = true; }
  void send(WebSocketMessage message, SendCompletion completion) override {
    sent.push_back(message.bytes);
    sendsInFlight.push_back(std::move(completion));
  }
  void receive(ReceiveCompletion completion) override {
    receiveArmed = std::move(completion);
    ++receivesArmed;
  }
  void cancel(std::uint16_t closeCode, Bytes) override { cancelledWith = closeCode; }

  // Completes the oldest send in flight.
  void completeSend(std::optional<Error> error = std::nullopt) {
    // Needs at least one send in flight.
    auto completion = std::move(sendsInFlight.front());
    sendsInFlight.pop_front();
    completion(std::move(error));
  }
  // Hands the armed receive its result.
  void deliver(std::variant<WebSocketMessage, Error> result) {
    // Clears the armed receive before calling it, so a completion that arms the next receive
    // stores it in receiveArmed and it is not wiped afterwards. Needs a receive to be armed.
    auto completion = std::exchange(receiveArmed, nullptr);
    completion(std::move(result));
  }
  void deliverBinary(Bytes bytes) { deliver(WebSocketMessage{WebSocketMessage::Type::data, std::move(bytes)}); }
};

struct FakeSession final : WebSocketSession {
  WebSocketSessionConfiguration configuration;
  std::weak_ptr<WebSocketSessionDelegate> delegate;
  // Null until the provider asks for a task; each later request replaces it with a new socket.
  std::shared_ptr<FakeSocket> socket;
  bool invalidated = false;

  std::shared_ptr<WebSocketTask> webSocketTask(WebSocketRequest request) override {
    socket = std::make_shared<FakeSocket>();
    socket->request = std::move(request);
    return socket;
  }
  void invalidateAndCancel() override { invalidated = true; }
};

// Makes FakeSessions and keeps the last one.
struct FakeSessions {
  std::shared_ptr<FakeSession> last;
  // The returned factory captures this, so the FakeSessions object must outlive every call to it.
  WebSocketSessionFactory factory() {
    return [this](WebSocketSessionConfiguration configuration, std::weak_ptr<WebSocketSessionDelegate> delegate) {
      // Each call replaces last, so only the most recent session can be reached through it.
      last = std::make_shared<FakeSession>();
      last->configuration = std::move(configuration);
      last->delegate = std::move(delegate);
      return last;
    };
  }
  // Needs a session that has already made a task, or it dereferences null.
  FakeSocket& socket() { return *last->socket; }
};

struct FakeFlow final : PacketFlow {
  ReadCompletion readArmed;
  std::size_t reads = 0;
  std::vector<Packets> writes;  // one entry per writePackets call
  // One entry per writePackets call, parallel to writes: the protocol list passed with that batch.
  std::vector<std::vector<int>> writeFamilies;
  // The value writePackets returns, so a test can make writes fail.
  bool writeSucceeds = true;

  void readPackets(ReadCompletion completion) override {
    readArmed = std::move(completion);
    ++reads;
  }
  bool writePackets(const Packets& packets, const std::vector<int>& protocols) override {
    writes.push_back(packets);
    writeFamilies.push_back(protocols);
    return writeSucceeds;
  }
  // Hands the armed read a batch.
  void arrive(Packets packets, std::vector<int> families) {
    // Clears the armed read before calling it, for the same reason as deliver: a completion that
    // re-arms the read is kept.
    auto completion = std::exchange(readArmed, nullptr);
    completion(std::move(packets), std::move(families));
  }
};

struct FakeSystem final : PacketTunnelSystem {
  std::vector<PacketTunnelNetworkSettings> applied;
  // Completions of setTunnelNetworkSettings in call order; finishSettings answers the oldest one.
  std::deque<SettingsCompletion> settingsPending;
  FakeFlow flow;
  // Each cancelTunnelWithError call in order, including calls without an error.
  std::vector<std::optional<Error>> cancels;

  void setTunnelNetworkSettings(const PacketTunnelNetworkSettings& settings,
                                SettingsCompletion completion) override {
    applied.push_back(settings);
    settingsPending.push_back(std::move(completion));
  }
  PacketFlow& packetFlow() override { return flow; }
  void cancelTunnelWithError(std::optional<Error> error) override { cancels.push_back(std::move(error)); }

  void finishSettings(std::optional<Error> error = std::nullopt) {
    auto completion = std::move(settingsPending.front());
    settingsPending.pop_front();
    completion(std::move(error));
  }
};

}  // namespace tamrel::tunnel_fakes
