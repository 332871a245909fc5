// Beast's server WebSocket stream over the TLS server kit's connection, instantiated here only.

#include "testing/tls_server/server_web_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "testing/tls_server/accepted_stream.hpp"

namespace tamrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// accepted is declared before ws, so it is built first and the stream that ws refers to exists.
// Destruction runs in reverse, so ws goes first.
struct ServerWebSocket::Impl {
  explicit Impl(std::shared_ptr<AcceptedStream> accepted)
      : accepted(std::move(accepted)), ws(this->accepted->stream) {
    // Writes send binary frames until setBinary says otherwise.
    ws.binary(true);
  }

  std::shared_ptr<AcceptedStream> accepted;
  websocket::stream<TLSStream&> ws;
};

ServerWebSocket::ServerWebSocket(std::shared_ptr<AcceptedStream> accepted)
    : impl_(std::make_unique<Impl>(std::move(accepted))) {}

ServerWebSocket::~ServerWebSocket() = default;

std::string ServerWebSocket::requestField(std::string_view name) const {
  // Indexing a Beast request by a name it lacks yields an empty value, hence "" for an absent
  // field.
  return std::string(impl_->accepted->request[name]);
}

void ServerWebSocket::setNoDelay() {
  error_code ignored;
  // The lowest layer is the TCP socket under TLS, and a failure to set the option is ignored.
  beast::get_lowest_layer(impl_->accepted->stream)
      .set_option(asio::ip::tcp::no_delay(true), ignored);
}

void ServerWebSocket::setMaximumMessageSize(std::size_t bytes) {
  impl_->ws.read_message_max(bytes);
}

void ServerWebSocket::setBinary(bool binary) {
  impl_->ws.binary(binary);
}

asio::awaitable<error_code> ServerWebSocket::accept() {
  // The handshake answers the upgrade request that the server already read, not a new one.
  auto [ec] = co_await impl_->ws.async_accept(impl_->accepted->request,
                                              asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> ServerWebSocket::write(std::span<const std::uint8_t> message) {
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(message.data(), message.size()),
                                                asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The string's bytes are sent as they are, and the frame type still follows setBinary.
asio::awaitable<error_code> ServerWebSocket::write(std::string_view message) {
  co_return co_await write(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

asio::awaitable<error_code> ServerWebSocket::read(std::vector<std::uint8_t>& message) {
  // A fresh buffer is used for each read. message is overwritten even when the read fails, with
  // whatever was read.
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  message.assign(data, data + buffer.size());
  co_return ec;
}

bool ServerWebSocket::isClosed(const error_code& error) {
  // Only a close that Beast reports as closed matches, so other errors such as a reset do not.
  return error == websocket::error::closed;
}

bool ServerWebSocket::receivedText() const {
  return impl_->ws.got_text();
}

std::uint16_t ServerWebSocket::closeCode() const {
  // This holds the peer's code once a read has ended with a close.
  return static_cast<std::uint16_t>(impl_->ws.reason().code);
}

asio::awaitable<error_code> ServerWebSocket::close(std::uint16_t code) {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_reason(code),
                                             asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void ServerWebSocket::drop() {
  error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->accepted->stream);
  // Shutdown and then close, both with errors ignored. No TLS close_notify is sent.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace tamrel
