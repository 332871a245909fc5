#pragma once
// The tunnel's link to the lab server: one secure WebSocket over which the TCP packets of the
// tunnel's local pair travel both ways, each message sealed by the lab packet cipher.
//
// Created from the host app's "server_probe" command object; `start` opens the socket with the
// bearer token, sends the hello ("H") and arms the receive loop and the expiry deadline. Packets
// from the interface go out as "P" + packet through a bounded send queue with one socket send in
// flight; the server's hello, packets and stop ("X") come back through one receive at a time.
// The link stops exactly once, with a reason and a code, and tells `onStop`.
//
// Everything runs on the tunnel's serial queue (the event loop); the socket's completions and
// delegate calls already arrive there on a later turn.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "extensions/tunnel/lab_packet_buffer.hpp"
#include "extensions/tunnel/lab_packet_cipher.hpp"
#include "platform/dispatch/dispatch_queue.hpp"
#include "platform/websocket/web_socket.hpp"

namespace tamrel {

// The host suffix every lab server URL must end with: a dot and the tunnel service's domain
// (18 characters, a build setting).
extern const std::string_view labTunnelDomainSuffix;

// The "url" option of a lab link command, as the link checks it: the text itself when it is a
// "wss" URL with a host under the tunnel domain, exactly the lab path, no query and no user part;
// the URL error badURL otherwise.
std::string checkedLabServerURL(std::string_view url);

// Stop reasons of a lab link.
namespace lab_stop_reason {
inline constexpr std::string_view userStop = "user_stop";
inline constexpr std::string_view deadline = "deadline";
inline constexpr std::string_view remoteStop = "remote_stop";
inline constexpr std::string_view receiveError = "receive_error";
inline constexpr std::string_view invalidPacket = "invalid_packet";
inline constexpr std::string_view encryptError = "encrypt_error";
inline constexpr std::string_view sendError = "send_error";
inline constexpr std::string_view taskError = "task_error";
inline constexpr std::string_view socketClosed = "socket_closed";
}  // namespace lab_stop_reason

// The namespace of the lab link's remote side; it has no members of its own.
namespace LabRemotePacket {}

class LabServerTransport final : public WebSocketSessionDelegate,
                                 public std::enable_shared_from_this<LabServerTransport> {
 public:
  using Packet = std::vector<std::uint8_t>;
  using PacketCallback = std::function<void(Packet packet)>;
  using StopCallback = std::function<void(std::string reason, long code)>;

  static constexpr std::string_view path = "/lab-packets";
  static constexpr std::size_t maximumMessageSize = LabPacketCipher::maximumMessageSize;  // 2,073
  // The session's time-out for opening the socket (connect, TLS, upgrade).
  static constexpr double requestTimeout = 20;
  // Furthest expiry a command may give, in seconds from now.
  static constexpr double longestLife = 2100;

  // Checks the options ("url", "secret", "id", "token", "expires"; other keys are ignored) and
  // makes a link that has opened nothing yet. Throws the URL error badURL when an option is
  // missing or invalid, or when this secret and id already keyed a link of this process (a new
  // link restarts its counters at 1, so the same keys would seal with the same nonces again).
  // `sessions` makes the socket's session (the test seam; Beast over TLS by default).
  static std::shared_ptr<LabServerTransport> create(
      const boost::json::object& options, const DispatchQueue& queue, PacketCallback onPacket,
      std::function<void()> onConnected, std::function<void()> onWritable, StopCallback onStop,
      WebSocketSessionFactory sessions = makeWebSocketSession);

  // Opens the socket, queues the hello, arms the receive loop and the deadline. Once.
  void start();
  // Ends the link; only the first stop counts and `onStop` hears only that one.
  void stop(std::string_view reason = lab_stop_reason::userStop, long code = 0);
  // Queues one packet from the interface for the server; false when the lab filter refuses it,
  // the link has ended or the send queue is full.
  bool send(std::span<const std::uint8_t> packet);
  // The interface may be read: the link has not ended and its send queue is not paused.
  bool acceptingPackets() const;
  LabPacketBuffer::Metrics flowMetrics() const;
  bool ended() const noexcept { return ended_; }

  // The socket's delegate calls.
  void didOpen(WebSocketTask& task, const std::string& protocol) override;
  void didClose(WebSocketTask& task, std::uint16_t closeCode,
                const std::vector<std::uint8_t>& reason) override;
  void didComplete(WebSocketTask& task, const std::optional<Error>& error) override;
  void willPerformHTTPRedirection(WebSocketTask& task, int statusCode,
                                  const std::string& location) override;

  // Use create(); public for make_shared.
  struct Private;
  LabServerTransport(const Private&, const DispatchQueue& queue, LabPacketCipher cipher,
                     std::string url, std::string token, double expires, PacketCallback onPacket,
                     std::function<void()> onConnected, std::function<void()> onWritable,
                     StopCallback onStop, WebSocketSessionFactory sessions);

 private:
  void runSendPump();
  void armReceive();
  void received(std::variant<WebSocketMessage, Error> result);
  // Stops for a failure of the socket. A time-out that comes when the expiry time has been
  // reached stops with "deadline", as the deadline itself would at that moment.
  void stopForTransport(std::string_view reason, const Error& error);

  const DispatchQueue& queue_;
  LabPacketCipher cipher_;
  std::shared_ptr<WebSocketTask> websocket_;
  std::shared_ptr<WebSocketSession> session_;
  std::shared_ptr<DispatchWorkItem> deadline_;
  bool ended_ = false;
  LabPacketBuffer pending_;
  bool sending_ = false;
  PacketCallback onPacket_;
  std::function<void()> onConnected_;
  std::function<void()> onWritable_;
  StopCallback onStop_;
  std::string url_;
  std::string token_;
  double expires_;
  WebSocketSessionFactory sessions_;
  // Uptime at which the deadline fires.
  double deadlineUptime_ = 0;
};

}  // namespace tamrel
