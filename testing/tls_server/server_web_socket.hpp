#pragma once
// The server end of a WebSocket on a connection that an upgrade route of TLSTestServer took over,
// for the doubles and their tests. Everything that touches Beast's WebSocket stream is compiled
// once, in server_web_socket.cpp, so that a double or a test using it compiles none of it.
//
//   server.upgrade("/socket", [](std::shared_ptr<AcceptedStream> accepted)
//                                 -> boost::asio::awaitable<void> {
//     ServerWebSocket ws(std::move(accepted));
//     if (co_await ws.accept()) co_return;
//     ...
//   });
//
// Operations return the error that ended them (none on success); one read and one write may be
// in flight at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tamrel {

struct AcceptedStream;

class ServerWebSocket {
 public:
  explicit ServerWebSocket(std::shared_ptr<AcceptedStream> accepted);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  // A field of the upgrade request ("" when absent).
  std::string requestField(std::string_view name) const;
  // Sends each write at once (TCP_NODELAY on the connection).
  void setNoDelay();
  // The largest message a read accepts.
  void setMaximumMessageSize(std::size_t bytes);
  // Whether the next writes send binary (the default) or text frames.
  void setBinary(bool binary);

  // Answers the upgrade request.
  boost::asio::awaitable<boost::system::error_code> accept();
  // Sends one message.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> message);
  boost::asio::awaitable<boost::system::error_code> write(std::string_view message);
  // Receives one message into `message`. When the peer closed the socket the error is one that
  // isClosed() accepts and closeCode() gives the peer's code.
  boost::asio::awaitable<boost::system::error_code> read(std::vector<std::uint8_t>& message);
  static bool isClosed(const boost::system::error_code& error);
  // Whether the last message read was a text frame.
  bool receivedText() const;
  std::uint16_t closeCode() const;
  // Sends a close frame with `code` and waits for the peer's.
  boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code);
  // Ends the TCP connection at once, without a close frame or a TLS close.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel
