#pragma once
// WebSocket tasks of a URL session, as the tunnel's lab link uses them.
//
// A session is made with a configuration and a delegate; it makes tasks for requests. A task
// connects when resumed; messages sent or receives asked for before the socket is open wait for
// it. Every completion and every delegate call runs from the event loop after the call that
// asked for it has returned, never inline; a send or receive asked for from a completion may
// complete within the same turn (a sender or receiver that keeps one message in flight costs
// no turn per message). Per task the delegate hears, in this order: didOpen once the upgrade
// succeeded; didClose with the peer's close code when the peer closes (before the failed receive
// that follows); didComplete once, with the error that ended the task or nothing after a clean
// close.
//
// Failures are URL errors (platform/errors): cannotFindHost, cannotConnectToHost, timedOut,
// secureConnectionFailed, serverCertificateUntrusted, badServerResponse (an upgrade that was not
// answered with 101), networkConnectionLost (the connection ended without a close frame, or any
// receive after a close), dataLengthExceedsMaximum (a message above the maximum size), cancelled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors/error.hpp"

namespace tamrel {

struct WebSocketMessage {
  enum class Type { data, string };
  Type type = Type::data;
  // The binary payload, or the text's UTF-8 bytes.
  std::vector<std::uint8_t> bytes;
};

// A host:port that tests send to 127.0.0.1:loopbackPort instead. The task keeps the host name
// for the Host header, the TLS server name and certificate checking.
struct WebSocketConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::uint16_t loopbackPort = 0;
};

struct WebSocketSessionConfiguration {
  // Longest time for opening a socket: connecting, the TLS handshake and the upgrade answer.
  double timeoutIntervalForRequest = 60;
  // Longest life of a task; when it is reached the task fails with timedOut and an open socket
  // is closed with 1001 (going away).
  double timeoutIntervalForResource = 7 * 24 * 3600;
  // Test seams; certificate and host-name checking stay on whatever is set here.
  std::vector<WebSocketConnectTo> connectTo;
  // PEM certificates trusted in addition to the system's roots.
  std::string additionalTrustedCertificatesPEM;
};

struct WebSocketRequest {
  std::string url;  // "wss://host[:port]/path[?query]"
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces the session's opening time-out for this request.
  std::optional<double> timeoutInterval;
};

class WebSocketTask {
 public:
  using SendCompletion = std::function<void(std::optional<Error> error)>;
  using ReceiveCompletion = std::function<void(std::variant<WebSocketMessage, Error> result)>;

  virtual ~WebSocketTask() = default;
  // Largest message a receive accepts (default 1 MiB).
  virtual void setMaximumMessageSize(std::size_t bytes) = 0;
  virtual void resume() = 0;
  // Sends one message; sends go out one after another in the order asked.
  virtual void send(WebSocketMessage message, SendCompletion completion) = 0;
  // Receives the next message (one receive at a time).
  virtual void receive(ReceiveCompletion completion) = 0;
  // Closes the socket with `closeCode` (when open) and ends the task: waiting sends and the
  // receive fail with cancelled, and didComplete reports cancelled.
  virtual void cancel(std::uint16_t closeCode, std::vector<std::uint8_t> reason) = 0;
};

class WebSocketSessionDelegate {
 public:
  virtual ~WebSocketSessionDelegate() = default;
  virtual void didOpen(WebSocketTask& task, const std::string& protocol) {}
  virtual void didClose(WebSocketTask& task, std::uint16_t closeCode,
                        const std::vector<std::uint8_t>& reason) {}
  virtual void didComplete(WebSocketTask& task, const std::optional<Error>& error) {}
  // The upgrade was answered with a redirect to `location`. This session never follows one:
  // the delegate is told so that it can decide, and the task fails with badServerResponse.
  virtual void willPerformHTTPRedirection(WebSocketTask& task, int statusCode,
                                          const std::string& location) {}
};

class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  virtual std::shared_ptr<WebSocketTask> webSocketTask(WebSocketRequest request) = 0;
  // Cancels every task of the session (close code 1001) and lets go of the delegate.
  virtual void invalidateAndCancel() = 0;
};

// Makes a session. The session holds its delegate weakly and keeps it alive only while it
// calls it.
using WebSocketSessionFactory = std::function<std::shared_ptr<WebSocketSession>(
    WebSocketSessionConfiguration configuration, std::weak_ptr<WebSocketSessionDelegate> delegate)>;

// Sessions over TLS (Boost.Beast) on the event loop.
std::shared_ptr<WebSocketSession> makeWebSocketSession(
    WebSocketSessionConfiguration configuration, std::weak_ptr<WebSocketSessionDelegate> delegate);

}  // namespace tamrel
