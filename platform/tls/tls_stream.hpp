#pragma once
// A TLS connection over TCP whose handshake, reads, writes and shutdown are compiled once, in
// tls_stream.cpp. Beast's HTTP and WebSocket operations layered on beast::ssl_stream instantiate
// the whole TLS and TCP machinery again for every handler type they pass down (each read, write,
// handshake and close of each caller), which made a unit using them take minutes to compile and
// did nothing at run time. Over this stream they instantiate only their own protocol logic: the
// handler reaches the TLS layer type-erased.
//
// It offers what those layers and their owners use of a TLS stream: next_layer() (the TCP socket
// itself, which is also what get_lowest_layer() reaches), native_handle(), set_verify_callback(),
// async_handshake(), async_shutdown(), async_read_some() and async_write_some() with any
// completion token, and the teardown that a WebSocket stream runs after its closing handshake.
// The TLS layer sits right on the socket: no stream with time-outs in between, which nothing
// here uses and which costs every read and write of a small message a layer of its own. The
// session writes the socket itself and reads what the loop received for it, with no pair of
// memory buffers and no engine between them and the socket (see tls_stream.cpp). Errors are
// those of Asio's TLS stream: eof after the peer's close_notify, ssl::error::stream_truncated
// for a connection that ended without one, the system's error for a failed write (EPIPE, never
// SIGPIPE) and the TLS library's error, in the ssl category, for the rest.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/beast/core/role.hpp>

typedef struct ssl_st SSL;

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace tamrel {

class TLSStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;
  using Completion = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using IOCompletion =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using VerifyCallback = std::function<bool(bool, boost::asio::ssl::verify_context&)>;

  // A connection still to be made, on `loop`.
  TLSStream(boost::asio::io_context& loop, boost::asio::ssl::context& context);
  // A connected socket, for example one an acceptor gave.
  TLSStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  const next_layer_type& next_layer() const noexcept;
  SSL* native_handle() noexcept;
  void set_verify_callback(VerifyCallback callback);

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](Completion completion, boost::asio::ssl::stream_base::handshake_type type) {
          startHandshake(type, std::move(completion));
        },
        token, type);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](Completion completion) { startShutdown(std::move(completion)); }, token);
  }

  // Reads into the first non-empty buffer, as the TLS layer itself does.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IOCompletion completion, boost::asio::mutable_buffer buffer) {
          startRead(buffer, std::move(completion));
        },
        token, firstBuffer(buffers));
  }

  // Hands the whole sequence down, so that small pieces still leave in one TLS record.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      pieces.emplace_back(*it);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IOCompletion completion, std::vector<boost::asio::const_buffer> pieces) {
          startWrite(std::move(pieces), std::move(completion));
        },
        token, std::move(pieces));
  }

  // The end of a WebSocket's closing handshake: the TLS close, then the TCP connection's.
  template <class Token>
  friend auto async_teardown(boost::beast::role_type role, TLSStream& stream, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [&stream, role](Completion completion) {
          stream.startTeardown(role, std::move(completion));
        },
        token);
  }

 private:
  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer firstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  void startHandshake(boost::asio::ssl::stream_base::handshake_type type, Completion completion);
  void startShutdown(Completion completion);
  void startRead(boost::asio::mutable_buffer buffer, IOCompletion completion);
  void startWrite(std::vector<boost::asio::const_buffer> pieces, IOCompletion completion);
  void startTeardown(boost::beast::role_type role, Completion completion);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel
