#pragma once
// The connection that an upgrade route of TLSTestServer takes over: the TLS stream after the
// handshake, the upgrade request, and the bytes already read past it. A WebSocket double
// accepts on it, for example:
//
//   boost::beast::websocket::stream<tamrel::TLSStream&> ws(accepted->stream);
//   co_await ws.async_accept(accepted->request, boost::asio::use_awaitable);

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/tls/tls_stream.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {

struct AcceptedStream {
  AcceptedStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
      : stream(std::move(socket), tls) {}

  TLSStream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace tamrel
