#include "platform/tls/tls_stream.hpp"

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tamrel {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct TLSStream::Impl {
  template <class Arg>
  Impl(Arg&& arg, asio::ssl::context& context) : stream(std::forward<Arg>(arg), context) {
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  asio::ssl::stream<asio::ip::tcp::socket> stream;
  // The pieces of one write, copied together: the TLS layer writes one buffer at a time.
  std::vector<std::uint8_t> flat;
};

namespace {

// The TLS operations post their completions through the handler's executor with
// blocking.never, which the executor of a type-erased handler does not offer: they get the
// stream's own (the loop that the caller runs on too).
template <class Completion>
auto bound(const TLSStream::executor_type& executor, Completion completion) {
  return asio::bind_executor(executor, std::move(completion));
}

}  // namespace

TLSStream::TLSStream(asio::io_context& loop, asio::ssl::context& context)
    : impl_(std::make_unique<Impl>(loop, context)) {}

TLSStream::TLSStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : impl_(std::make_unique<Impl>(std::move(socket), context)) {}

TLSStream::~TLSStream() = default;

TLSStream::executor_type TLSStream::get_executor() noexcept {
  return impl_->stream.get_executor();
}

TLSStream::next_layer_type& TLSStream::next_layer() noexcept {
  return impl_->stream.next_layer();
}

const TLSStream::next_layer_type& TLSStream::next_layer() const noexcept {
  return impl_->stream.next_layer();
}

SSL* TLSStream::native_handle() noexcept {
  return impl_->stream.native_handle();
}

void TLSStream::set_verify_callback(VerifyCallback callback) {
  impl_->stream.set_verify_callback(std::move(callback));
}

void TLSStream::startHandshake(asio::ssl::stream_base::handshake_type type, Completion completion) {
  impl_->stream.async_handshake(type, bound(get_executor(), std::move(completion)));
}

void TLSStream::startShutdown(Completion completion) {
  impl_->stream.async_shutdown(bound(get_executor(), std::move(completion)));
}

void TLSStream::startRead(asio::mutable_buffer buffer, IOCompletion completion) {
  impl_->stream.async_read_some(buffer, bound(get_executor(), std::move(completion)));
}

void TLSStream::startWrite(std::vector<asio::const_buffer> pieces, IOCompletion completion) {
  if (pieces.size() <= 1) {
    impl_->stream.async_write_some(pieces.empty() ? asio::const_buffer() : pieces.front(),
                                   bound(get_executor(), std::move(completion)));
    return;
  }
  // Several pieces leave in one record, up to a record's size, as one flat buffer (only one
  // write is under way at a time, so the buffer is free); the rest is for the next write.
  constexpr std::size_t recordSize = 16 * 1024;
  auto& flat = impl_->flat;
  flat.resize(std::min(asio::buffer_size(pieces), recordSize));
  asio::buffer_copy(asio::buffer(flat), pieces);
  impl_->stream.async_write_some(asio::buffer(flat), bound(get_executor(), std::move(completion)));
}

void TLSStream::startTeardown(beast::role_type role, Completion completion) {
  using beast::websocket::async_teardown;
  async_teardown(role, impl_->stream, bound(get_executor(), std::move(completion)));
}

}  // namespace tamrel
