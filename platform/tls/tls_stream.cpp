#include "platform/tls/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tamrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// --- TLS right on the socket ---------------------------------------------------------------
// The session writes the connected socket itself, in non-blocking mode, and reads what the
// loop's reactor received for it into one buffer: a record costs the system calls it needs and
// no copy through a pair of memory buffers. Reads go through the reactor, not the session, so
// that a read that finds nothing waits without a further system call (a wait for readiness
// re-arms the socket's registration each time). Writes pass MSG_NOSIGNAL, so a write to a
// connection the peer has closed fails with EPIPE instead of raising SIGPIPE in the process.

// What the reactor has received and the session has not taken yet.
struct Received {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(roomSize);
  std::size_t begin = 0, end = 0;
  bool ended = false;  // the peer ended the connection after these bytes

  static constexpr std::size_t roomSize = 17 * 1024;
  // Room for the next receive, behind what is still to be taken (the session asks for more only
  // once it has taken everything, so that is nothing).
  asio::mutable_buffer room() {
    std::copy(bytes.begin() + static_cast<long>(begin), bytes.begin() + static_cast<long>(end),
              bytes.begin());
    end -= begin;
    begin = 0;
    return asio::buffer(bytes.data() + end, bytes.size() - end);
  }
};

struct Socket {
  int descriptor;
  Received* received;
};

const Socket& socketOf(BIO* bio) {
  return *static_cast<const Socket*>(BIO_get_data(bio));
}

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(socketOf(bio).descriptor, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
  return 0;
}

int socketRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  Received& received = *socketOf(bio).received;
  const std::size_t have = std::min(size, received.end - received.begin);
  if (have > 0) {
    std::memcpy(data, received.bytes.data() + received.begin, have);
    received.begin += have;
    *read = have;
    return 1;
  }
  if (received.ended) {
    // The end of the connection: the TLS layer asks BIO_eof to tell it from a wait.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long socketControl(BIO* bio, int command, long, void* argument) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (argument != nullptr) *static_cast<int*>(argument) = socketOf(bio).descriptor;
      return socketOf(bio).descriptor;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "socket written directly, read by the reactor");
    if (made == nullptr || BIO_meth_set_write_ex(made, socketWrite) != 1 ||
        BIO_meth_set_read_ex(made, socketRead) != 1 ||
        BIO_meth_set_ctrl(made, socketControl) != 1) {
      throw std::bad_alloc();
    }
    return made;
  }();
  return method;
}

// What a finished TLS call means for the caller, as the Asio TLS stream reports it: the peer's
// close_notify is the end of the stream (eof); a connection that ended without it is truncated.
error_code errorOf(SSL* ssl, int sslError, int systemError) {
  switch (sslError) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (systemError != 0) return {systemError, boost::system::system_category()};
      return (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0
                 ? error_code(asio::error::eof)
                 : error_code(asio::ssl::error::stream_truncated);
    case SSL_ERROR_SSL: {
      const unsigned long first = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
          ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      // A failure always reads as one, even when the library left no error behind.
      if (first == 0) return asio::ssl::error::unexpected_result;
      return {static_cast<int>(first), asio::error::get_ssl_category()};
    }
    default:
      return asio::ssl::error::unexpected_result;
  }
}

int verifyTrampoline(int preverified, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* callback =
      ssl != nullptr ? static_cast<TLSStream::VerifyCallback*>(SSL_get_app_data(ssl)) : nullptr;
  if (callback == nullptr || !*callback) return preverified;
  asio::ssl::verify_context context(store);
  return (*callback)(preverified != 0, context) ? 1 : 0;
}

}  // namespace

struct TLSStream::Impl {
  Impl(tcp::socket connection, asio::ssl::context& context)
      : socket(std::move(connection)), ssl(SSL_new(context.native_handle())) {
    if (ssl == nullptr) throw std::bad_alloc();
    // The session takes all that was received at once, and keeps what follows a record.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~Impl() { SSL_free(ssl); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Puts the session on the socket before its first operation (a client's socket is connected
  // after the stream is made).
  bool attach(error_code& ec) {
    const int descriptor = socket.native_handle();
    if (descriptor >= 0 && bioSocket.descriptor == descriptor) return true;
    if (!socket.is_open()) {
      ec = asio::error::bad_descriptor;
      return false;
    }
    socket.non_blocking(true, ec);
    if (ec) return false;
    BIO* bio = BIO_new(socketMethod());
    if (bio == nullptr) {
      ec = asio::error::no_memory;
      return false;
    }
    bioSocket = {descriptor, &received};
    BIO_set_data(bio, &bioSocket);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return true;
  }

  // Runs `call` (one TLS call on the session) until it no longer waits for the socket, then
  // hands `done` the error and the call's positive result. A completion is never run inside
  // the call that started the operation: it is posted to the loop then.
  template <class Call, class Done>
  void perform(Call call, Done done, bool starting) {
    error_code ec;
    if (!attach(ec)) return finish(std::move(done), ec, 0, starting);
    // The session's error queue must be empty for SSL_get_error to tell what the call met;
    // looking is cheaper than clearing an empty queue.
    if (ERR_peek_error() != 0) ERR_clear_error();
    errno = 0;
    const int result = call(ssl);
    const int systemError = errno;
    const int sslError = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      auto slot = asio::get_associated_cancellation_slot(done);
      auto again = retry(std::move(call), std::move(done));
      // The session needs more than has been received: the reactor receives it, then the call
      // runs again.
      if (sslError == SSL_ERROR_WANT_READ) return receive(slot, std::move(again));
      // The socket's send buffer is full: the call runs again once it takes more.
      return socket.async_wait(tcp::socket::wait_write,
                               asio::bind_cancellation_slot(slot, std::move(again)));
    }
    ec = errorOf(ssl, sslError, systemError);
    finish(std::move(done), ec, result > 0 ? static_cast<std::size_t>(result) : 0, starting);
  }

  // What runs `call` again once the socket is ready, or ends the operation with the failure that
  // came instead.
  template <class Call, class Done>
  auto retry(Call call, Done done) {
    return [this, call = std::move(call), done = std::move(done)](error_code failed) mutable {
      if (failed) return finish(std::move(done), failed, 0, false);
      perform(std::move(call), std::move(done), false);
    };
  }

  template <class Done>
  void finish(Done done, error_code ec, std::size_t size, bool starting) {
    if (!starting) return std::move(done)(ec, size);
    asio::post(socket.get_executor(), [done = std::move(done), ec, size]() mutable {
      std::move(done)(ec, size);
    });
  }

  // True when the session has taken everything received and holds nothing it has not handed
  // out, after its handshake: a read can only wait for the socket then.
  bool drained() const {
    return bioSocket.descriptor >= 0 && received.begin == received.end && !received.ended &&
           SSL_is_init_finished(ssl) && SSL_has_pending(ssl) == 0;
  }

  // Receives more for the session and then calls `next` (with the error that ended the
  // connection, if any). One receive at a time: a second call while one is under way waits for
  // it (the handshake or shutdown beside a read).
  template <class Next>
  void receive(asio::cancellation_slot slot, Next next) {
    if (receiving) {
      alsoWaiting.emplace_back(std::move(next));
      return;
    }
    receiving = true;
    socket.async_read_some(
        received.room(),
        asio::bind_cancellation_slot(
            slot, [this, next = std::move(next)](error_code ec, std::size_t size) mutable {
              receiving = false;
              if (!ec) {
                received.end += size;
              } else if (ec == asio::error::eof) {
                // The session sees the end itself, and tells a close_notify from a cut.
                received.ended = true;
                ec = {};
              }
              auto others = std::move(alsoWaiting);
              alsoWaiting.clear();
              std::move(next)(ec);
              for (auto& other : others) std::move(other)(ec);
            }));
  }

  tcp::socket socket;
  SSL* ssl;
  Received received;
  Socket bioSocket{-1, nullptr};
  bool receiving = false;
  std::vector<asio::any_completion_handler<void(error_code)>> alsoWaiting;
  VerifyCallback verify;
  // The pieces of one write, copied together: the TLS layer writes one buffer at a time.
  std::vector<std::uint8_t> flat;
};

namespace {

// Adapts a completion that takes only an error to the driver's (error, size) call.
struct ErrorOnly {
  TLSStream::Completion completion;
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(completion);
  }
  void operator()(error_code ec, std::size_t) { std::move(completion)(ec); }
};

}  // namespace

TLSStream::TLSStream(asio::io_context& loop, asio::ssl::context& context)
    : impl_(std::make_unique<Impl>(tcp::socket(loop), context)) {}

TLSStream::TLSStream(tcp::socket socket, asio::ssl::context& context)
    : impl_(std::make_unique<Impl>(std::move(socket), context)) {}

TLSStream::~TLSStream() = default;

TLSStream::executor_type TLSStream::get_executor() noexcept {
  return impl_->socket.get_executor();
}

TLSStream::next_layer_type& TLSStream::next_layer() noexcept {
  return impl_->socket;
}

const TLSStream::next_layer_type& TLSStream::next_layer() const noexcept {
  return impl_->socket;
}

SSL* TLSStream::native_handle() noexcept {
  return impl_->ssl;
}

void TLSStream::set_verify_callback(VerifyCallback callback) {
  impl_->verify = std::move(callback);
  SSL_set_app_data(impl_->ssl, &impl_->verify);
  SSL_set_verify(impl_->ssl, SSL_get_verify_mode(impl_->ssl), verifyTrampoline);
}

void TLSStream::startHandshake(asio::ssl::stream_base::handshake_type type, Completion completion) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(impl_->ssl);
  } else {
    SSL_set_accept_state(impl_->ssl);
  }
  impl_->perform([](SSL* ssl) { return SSL_do_handshake(ssl); }, ErrorOnly{std::move(completion)},
                 true);
}

void TLSStream::startShutdown(Completion completion) {
  // Sends close_notify, then waits for the peer's.
  impl_->perform(
      [](SSL* ssl) {
        const int result = SSL_shutdown(ssl);
        return result == 0 ? SSL_shutdown(ssl) : result;
      },
      ErrorOnly{std::move(completion)}, true);
}

void TLSStream::startRead(asio::mutable_buffer buffer, IOCompletion completion) {
  if (buffer.size() == 0) return impl_->finish(std::move(completion), {}, 0, true);
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  auto read = [data = buffer.data(), size](SSL* ssl) { return SSL_read(ssl, data, size); };
  if (impl_->drained()) {
    // A read now would only find that nothing has come: the reactor receives first.
    auto slot = asio::get_associated_cancellation_slot(completion);
    return impl_->receive(slot, impl_->retry(read, std::move(completion)));
  }
  impl_->perform(read, std::move(completion), true);
}

void TLSStream::startWrite(std::vector<asio::const_buffer> pieces, IOCompletion completion) {
  asio::const_buffer whole = pieces.empty() ? asio::const_buffer() : pieces.front();
  if (pieces.size() > 1) {
    // Several pieces leave in one record, up to a record's size, as one flat buffer (only one
    // write is under way at a time, so the buffer is free); the rest is for the next write.
    constexpr std::size_t recordSize = 16 * 1024;
    auto& flat = impl_->flat;
    flat.resize(std::min(asio::buffer_size(pieces), recordSize));
    asio::buffer_copy(asio::buffer(flat), pieces);
    whole = asio::buffer(flat);
  }
  if (whole.size() == 0) return impl_->finish(std::move(completion), {}, 0, true);
  const int size = static_cast<int>(std::min<std::size_t>(whole.size(), INT_MAX));
  impl_->perform([data = whole.data(), size](SSL* ssl) { return SSL_write(ssl, data, size); },
                 std::move(completion), true);
}

void TLSStream::startTeardown(beast::role_type role, Completion completion) {
  // The TLS close, then the TCP connection's; the first error is the one reported.
  startShutdown([this, role, completion = std::move(completion)](error_code closed) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, impl_->socket,
                   [closed, completion = std::move(completion)](error_code ended) mutable {
                     std::move(completion)(closed ? closed : ended);
                   });
  });
}

}  // namespace tamrel
