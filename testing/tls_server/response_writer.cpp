/*
 * Serialises a ServerResponse onto the accepted TLS stream. A response without chunks goes out as
 * one message with a string body. A response with chunks goes out as a chunked header, then each
 * chunk, then the last chunk. Errors come back through as_tuple instead of being thrown, and the
 * first error stops any further writes.
 */
#include "testing/tls_server/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "testing/tls_server/accepted_stream.hpp"

namespace tamrel {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::use_awaitable;
using boost::system::error_code;

asio::awaitable<error_code> writeResponse(AcceptedStream& s, ServerResponse& response,
                                          unsigned version, bool keepAlive, bool head) {
  error_code wec;
  if (response.chunks.empty()) {
    http::response<http::string_body> reply{static_cast<http::status>(response.status), version};
    // insert adds each field without replacing earlier ones, so repeated header names are sent
    // repeated.
    for (const auto& [name, value] : response.headers.fields()) reply.insert(name, value);
    // The body is moved out of the caller's response, which is why response is taken by non-const
    // reference.
    reply.body() = std::move(response.body);
    reply.keep_alive(keepAlive);
    // This sets Content-Length from the body before anything is written, so a HEAD answer still
    // announces the real length.
    reply.prepare_payload();
    if (head) {
      // For HEAD only the header is serialised, and the body is never sent.
      http::response_serializer<http::string_body> serializer{reply};
      std::tie(wec, std::ignore) =
          co_await http::async_write_header(s.stream, serializer, asio::as_tuple(use_awaitable));
    } else {
      std::tie(wec, std::ignore) =
          co_await http::async_write(s.stream, reply, asio::as_tuple(use_awaitable));
    }
    co_return wec;
  }

  http::response<http::empty_body> reply{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers.fields()) reply.insert(name, value);
  reply.keep_alive(keepAlive);
  // A chunked reply carries no Content-Length.
  reply.chunked(true);
  http::response_serializer<http::empty_body> serializer{reply};
  std::tie(wec, std::ignore) =
      co_await http::async_write_header(s.stream, serializer, asio::as_tuple(use_awaitable));
  for (std::size_t i = 0; i < response.chunks.size() && !wec; ++i) {
    // The pause comes only between chunks, never before the first one, and the timer's error is
    // ignored.
    if (i > 0 && response.chunkInterval.count() > 0) {
      asio::steady_timer timer(s.stream.get_executor(), response.chunkInterval);
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
    }
    std::tie(wec, std::ignore) =
        co_await asio::async_write(s.stream, http::make_chunk(asio::buffer(response.chunks[i])),
                                   asio::as_tuple(use_awaitable));
  }
  // The terminating zero-length chunk is sent only when every earlier write succeeded.
  if (!wec)
    std::tie(wec, std::ignore) = co_await asio::async_write(s.stream, http::make_chunk_last(),
                                                            asio::as_tuple(use_awaitable));
  co_return wec;
}

asio::awaitable<void> refuseUpgrade(AcceptedStream& accepted, ServerResponse response) {
  // keep-alive is off, and the write error is discarded because the connection ends after this
  // reply anyway.
  co_await writeResponse(accepted, response, accepted.request.version(), false, false);
}

}  // namespace tamrel
