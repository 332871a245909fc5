/*
 * Serves the framed app-message protocol on a Unix-domain socket and offers a blocking client for
 * it. The server's State is shared by the server and by each running coroutine: accept loops on
 * the acceptor, checks each peer's credentials and spawns serve for every accepted connection,
 * which reads a length-prefixed message, waits for the handler's reply through a continuation and
 * writes the reply frame. The destructor sets closed and closes the acceptor and the sockets, so
 * that pending operations fail and the coroutines return. sendAppMessage opens a ClientSocket,
 * writes one message and reads one reply, bounding each wait with poll.
 */
#include "platform/tunnel/app_message_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/continuation.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using boost::asio::local::stream_protocol;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* posixDomain = "NSPOSIXErrorDomain";

// The default takes errno at the call, so it must be called before anything else can change errno.
Error posixError(const std::string& step, int error = errno) {
  return Error(posixDomain, error, step + ": " + std::strerror(error));
}

// Big-endian, for example 300 becomes 00 00 01 2C; getLength reads it back.
void putLength(std::uint8_t* out, std::uint32_t n) {
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
}

std::uint32_t getLength(const std::uint8_t* in) {
  return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 | in[3];
}

}  // namespace

struct AppMessageServer::State : std::enable_shared_from_this<State> {
  State(std::filesystem::path path, Handler handler, uid_t allowedUser)
      : path(std::move(path)), handler(std::move(handler)), allowedUser(allowedUser),
        acceptor(EventLoop::context()) {}

  std::filesystem::path path;
  Handler handler;
  uid_t allowedUser;
  stream_protocol::acceptor acceptor;
  // Open connections, so that the destructor can close them; serve removes its own socket when it
  // ends.
  std::unordered_set<std::shared_ptr<stream_protocol::socket>> connections;
  std::size_t refused = 0;
  // Set by the destructor; checked after each await, because an await can resume after the server
  // is gone.
  bool closed = false;

  boost::asio::awaitable<void> accept() {
    // Holds the state for as long as the loop runs.
    auto self = shared_from_this();
    while (!closed) {
      auto socket = std::make_shared<stream_protocol::socket>(EventLoop::context());
      boost::system::error_code error;
      co_await acceptor.async_accept(*socket, boost::asio::redirect_error(boost::asio::use_awaitable, error));
      // The destructor has closed the acceptor, which made this accept fail: nothing more is
      // touched.
      if (closed) co_return;
      // Any other accept error just starts the next accept.
      if (error) continue;
      if (!peerAllowed(*socket)) {
        ++refused;
        // Closed before a byte is read from it.
        socket->close(error);
        continue;
      }
      connections.insert(socket);
      boost::asio::co_spawn(
          EventLoop::context(), [self, socket] { return self->serve(socket); },
          boost::asio::detached);
    }
  }

  // SO_PEERCRED holds the credentials the peer had when it connected.
  bool peerAllowed(stream_protocol::socket& socket) const {
    ucred peer{};
    socklen_t size = sizeof peer;
    // A failed query refuses the peer.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    // The size check makes sure the kernel filled the whole structure.
    return size == sizeof peer && peer.uid == allowedUser;
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<stream_protocol::socket> socket) {
    auto self = shared_from_this();
    try {
      for (;;) {
        std::uint8_t header[4];
        co_await boost::asio::async_read(*socket, boost::asio::buffer(header), boost::asio::use_awaitable);
        const std::uint32_t length = getLength(header);
        if (length > maximumMessageSize) break;
        Bytes message(length);
        co_await boost::asio::async_read(*socket, boost::asio::buffer(message), boost::asio::use_awaitable);
        // The whole message was read but the server is closing: the handler is not called.
        if (closed) break;
        auto reply = co_await withContinuation<std::optional<Bytes>>(
            [&](Continuation<std::optional<Bytes>> c) {
              handler(std::move(message), [c](std::optional<Bytes> data) { c.resume(std::move(data)); });
            });
        // No data is the single byte 0; data is 1, a 4-byte length and the bytes, so an empty
        // reply that is present becomes 01 00 00 00 00.
        Bytes frame(reply ? 5 + reply->size() : 1);
        frame[0] = reply ? 1 : 0;
        if (reply) putLength(&frame[1], 0);
        if (reply && !reply->empty()) {
          putLength(&frame[1], static_cast<std::uint32_t>(reply->size()));
          std::memcpy(frame.data() + 5, reply->data(), reply->size());
        }
        co_await boost::asio::async_write(*socket, boost::asio::buffer(frame), boost::asio::use_awaitable);
      }
    } catch (...) {
      // The peer went away, or the server is closing: the connection just ends.
    }
    // Reached after a break or an exception; erasing drops the set's share of the socket.
    boost::system::error_code ignored;
    socket->close(ignored);
    connections.erase(socket);
  }
};

AppMessageServer::AppMessageServer(std::filesystem::path path, Handler handler, uid_t allowedUser)
    : state_(std::make_shared<State>(std::move(path), std::move(handler), allowedUser)) {
  // Bind under a temporary name, restrict the file to its owner, then move it into place: the
  // socket never appears at `path` with a looser mode.
  const std::filesystem::path temporary =
      state_->path.string() + ".tmp" + std::to_string(::getpid());
  // sun_path also needs room for the terminating zero, hence the >= test.
  if (temporary.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw Error(posixDomain, ENAMETOOLONG, "App message socket path too long");
  }
  ::unlink(temporary.c_str());
  boost::system::error_code error;
  auto& acceptor = state_->acceptor;
  acceptor.open(stream_protocol(), error);
  if (!error) acceptor.bind(stream_protocol::endpoint(temporary.string()), error);
  if (error) throw Error(posixDomain, error.value(), "Bind app message socket: " + error.message());
  // rename replaces any old socket file at the path in one step.
  if (::chmod(temporary.c_str(), 0600) != 0 || ::rename(temporary.c_str(), state_->path.c_str()) != 0) {
    // Built before unlink so that errno is still the cause from chmod or rename.
    Error failure = posixError("Place app message socket");
    ::unlink(temporary.c_str());
    throw failure;
  }
  acceptor.listen(16, error);
  if (error) throw Error(posixDomain, error.value(), "Listen on app message socket: " + error.message());
  // The spawned function holds the state: the coroutine first runs on a later turn of the loop,
  // possibly after this server is gone, and must not find its state freed then.
  boost::asio::co_spawn(
      EventLoop::context(), [state = state_] { return state->accept(); }, boost::asio::detached);
}

AppMessageServer::~AppMessageServer() {
  // Set first, so that coroutines resumed by the closes below see it and return.
  state_->closed = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Each close makes the pending read or write of that connection fail; serve catches it on a
  // later turn of the loop.
  for (const auto& socket : state_->connections) socket->close(ignored);
  ::unlink(state_->path.c_str());
}

const std::filesystem::path& AppMessageServer::path() const noexcept { return state_->path; }
std::size_t AppMessageServer::refusedPeers() const noexcept { return state_->refused; }

namespace {

// A blocking socket that gives up after a time-out.
class ClientSocket {
 public:
  ClientSocket(const std::filesystem::path& path, std::chrono::milliseconds timeout)
      : timeout_(timeout) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw posixError("App message socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The address was zeroed, so a shorter path is already terminated.
    if (text.size() >= sizeof address.sun_path) {
      throw Error(posixDomain, ENAMETOOLONG, "App message socket path too long");
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw posixError("Connect to the tunnel at " + text);
    }
  }
  ~ClientSocket() { ::close(fd_); }

  void writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      wait(POLLOUT);
      // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw posixError("Send app message");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void readAll(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      wait(POLLIN);
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw posixError("Read app message reply");
      // recv returns 0 when the peer closed its end.
      if (n == 0) throw Error(posixDomain, ECONNRESET, "The tunnel closed the connection without a reply");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

 private:
  // The time-out bounds each wait, not the whole exchange: with 10 seconds, a reply arriving in
  // three pieces may take up to 30.
  void wait(short events) {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw posixError("Wait for the tunnel");
    if (r == 0) throw Error(posixDomain, ETIMEDOUT, "The tunnel did not answer in time");
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::optional<Bytes> sendAppMessage(const std::filesystem::path& path, const Bytes& message,
                                    std::chrono::milliseconds timeout) {
  // Checked before connecting, since the server would end the connection without answering.
  if (message.size() > AppMessageServer::maximumMessageSize) {
    throw Error(posixDomain, EMSGSIZE, "App message too long");
  }
  ClientSocket socket(path, timeout);
  std::uint8_t header[4];
  putLength(header, static_cast<std::uint32_t>(message.size()));
  socket.writeAll(header, 4);
  socket.writeAll(message.data(), message.size());
  std::uint8_t hasData = 0;
  socket.readAll(&hasData, 1);
  if (hasData == 0) return std::nullopt;
  socket.readAll(header, 4);
  const std::uint32_t length = getLength(header);
  // The same limit the server applies to the messages it reads.
  if (length > AppMessageServer::maximumMessageSize) {
    throw Error(posixDomain, EMSGSIZE, "App message reply too long");
  }
  Bytes reply(length);
  socket.readAll(reply.data(), reply.size());
  return reply;
}

}  // namespace tamrel
