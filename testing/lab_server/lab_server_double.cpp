#include "testing/lab_server/lab_server_double.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "extensions/tunnel/local_packet.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/websocket/websocket_frame_header.hpp"
#include "platform/websocket/websocket_mask.hpp"
#include "testing/lab_server/lab_server_cipher.hpp"
#include "testing/tls_server/accepted_stream.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Bytes = std::vector<std::uint8_t>;

}  // namespace

// One-byte plaintexts. (Braced byte lists stay out of the coroutines below: GCC 12 cannot keep
// an initializer list's array in a coroutine frame.)
Bytes single(std::uint8_t kind) {
  return Bytes(1, kind);
}

// "P" and a well-formed TCP packet travelling the wrong way: phone address to remote address.
Bytes wrongWayPacket() {
  return {'P',  0x45, 0,    0,    40, 0, 0, 0, 0, 64, 6, 0, 0,    10,   7, 0, 2, 10, 7, 0, 1,
          0xC0, 0x00, 0xC0, 0x01, 0,  0, 0, 0, 0, 0,  0, 0, 0x50, 0x02, 0, 0, 0, 0,  0, 0};
}

// What the double sends on one connection: server frames (not masked) gathered until the double
// has handled all the input it has, then written at once, as a busy server's answers leave.
struct ServerFrames {
  Bytes out;

  // Room for one frame of `size` payload bytes, after its header; the caller fills it.
  std::span<std::uint8_t> frame(std::uint8_t first, std::size_t size) {
    std::uint8_t header[maxWebSocketHeaderSize];
    const std::size_t headerSize = writeWebSocketHeader(header, first, size, false);
    out.insert(out.end(), header, header + headerSize);
    const std::size_t at = out.size();
    out.resize(at + size);
    return std::span(out).subspan(at);
  }
  void append(std::uint8_t first, std::span<const std::uint8_t> payload) {
    std::ranges::copy(payload, frame(first, payload.size()).begin());
  }
  void binary(std::span<const std::uint8_t> message) { append(0x82, message); }
  void control(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    append(static_cast<std::uint8_t>(0x80 | opcode), payload);
  }
  void close(std::uint16_t code) {
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8),
                                     static_cast<std::uint8_t>(code)};
    control(0x8, payload);
  }

  // "P" and `packet`, sealed where it will be sent from.
  void sealedPacket(LabServerCipher& cipher, std::span<const std::uint8_t> packet) {
    const auto message = frame(0x82, LabServerCipher::overhead + 1 + packet.size());
    message[LabServerCipher::counterSize] = 'P';
    std::copy(packet.begin(), packet.end(), message.begin() + LabServerCipher::counterSize + 1);
    cipher.sealInPlace(message);
  }
};

// The phone's frames, read straight from the TLS session: one read brings many frames, and each
// message is taken without a further read. A client's frames are masked; the phone sends every
// message as one frame. A frame's payload is unmasked where it lies and stays there until the
// next call of `room`.
struct PhoneFrames {
  enum class Kind { none, message, close, ping, invalid };
  struct Frame {
    Kind kind = Kind::none;
    bool text = false;
    std::uint16_t code = 0;  // of a close
    std::span<std::uint8_t> payload;
  };

  // Input lies in [used, end) of `input`; the storage is kept from read to read.
  Bytes input;
  std::size_t used = 0;
  std::size_t end = 0;

  // Room for `n` more bytes of input, once what was taken has been dropped.
  std::span<std::uint8_t> room(std::size_t n) {
    if (used > 0) {
      std::copy(input.begin() + static_cast<std::ptrdiff_t>(used),
                input.begin() + static_cast<std::ptrdiff_t>(end), input.begin());
      end -= used;
      used = 0;
    }
    if (input.size() < end + n) input.resize(end + n);
    return std::span(input).subspan(end, n);
  }
  void filled(std::size_t n) { end += n; }

  static Frame invalid() {
    Frame frame;
    frame.kind = Kind::invalid;
    return frame;
  }

  // The next whole frame of the input; Kind::none while it has not all arrived.
  Frame next() {
    for (;;) {
      const std::size_t have = end - used;
      std::uint8_t* p = input.data() + used;
      if (have < 2) return {};
      const std::uint8_t opcode = p[0] & 0x0F;
      const bool final = p[0] & 0x80;
      std::size_t length = p[1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (have < 4) return {};
        length = std::size_t{p[2]} << 8 | p[3];
        header = 4;
      } else if (length == 127) {
        if (have < 10) return {};
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
        header = 10;
      }
      const bool control = opcode >= 8;
      if ((p[0] & 0x70) || !(p[1] & 0x80) || !final ||
          length > (control ? 125 : LabServerTransport::maximumMessageSize)) {
        return invalid();
      }
      if (have < header + 4 + length) return {};
      Frame frame;
      frame.payload = std::span(p + header + 4, length);
      applyWebSocketMask(frame.payload, p + header);
      used += header + 4 + length;
      switch (opcode) {
        case 1:
        case 2:
          frame.kind = Kind::message;
          frame.text = opcode == 1;
          return frame;
        case 8:
          frame.kind = Kind::close;
          frame.code = length >= 2
                           ? static_cast<std::uint16_t>(frame.payload[0] << 8 | frame.payload[1])
                           : std::uint16_t{1005};
          return frame;
        case 9:
          frame.kind = Kind::ping;
          return frame;
        case 10:
          continue;  // a pong: nothing to do
        default:
          return invalid();
      }
    }
  }
};

struct LabServerDouble::State : std::enable_shared_from_this<State> {
  State(asio::io_context& loop, const TestCertificateAuthority& ca, std::string host)
      : host(std::move(host)), server(loop, ca, {this->host}) {}

  std::string host;
  TLSTestServer server;
  mutable std::mutex mutex;
  std::map<std::string, Link> links;  // by token
  Mode mode = Mode::normal;
  std::uint16_t closeCode = 4000;
  std::size_t refused = 0;
  std::vector<std::string> authorizations;
  bool recording = true;
  std::vector<Bytes> plaintexts;
  std::size_t reflected = 0;
  std::vector<std::uint16_t> closeCodes;

  // A connection after its upgrade, served on a thread of its own (see serveFrames). `ended`
  // is set, and the socket closed, under `mutex`, so that stopConnections never shuts down a
  // descriptor that the system may have handed out again.
  struct Connection {
    std::thread thread;
    int socket = -1;
    bool ended = false;
  };
  std::list<Connection> connections;  // under `mutex`
  bool stopping = false;              // under `mutex`: no connection is handed over any more

  ~State() { stopConnections(); }

  // Ends every connection still served and waits for their threads.
  void stopConnections() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (Connection& connection : connections)
        if (!connection.ended) ::shutdown(connection.socket, SHUT_RDWR);
    }
    for (Connection& connection : connections)
      if (connection.thread.joinable()) connection.thread.join();
  }

  asio::awaitable<void> serve(std::shared_ptr<AcceptedStream> accepted) {
    auto self = shared_from_this();
    const std::string authorization(accepted->request[http::field::authorization]);
    std::optional<Link> link;
    {
      std::lock_guard lock(mutex);
      authorizations.push_back(authorization);
      const std::string prefix = "Bearer ";
      if (authorization.starts_with(prefix)) {
        if (auto found = links.find(authorization.substr(prefix.size())); found != links.end()) {
          link = found->second;
        }
      }
      if (!link) ++refused;
    }
    if (!link) {
      http::response<http::string_body> answer{http::status::unauthorized, 11};
      answer.body() = "unauthorized";
      answer.keep_alive(false);
      answer.prepare_payload();
      co_await http::async_write(accepted->stream, answer, asio::as_tuple(use_awaitable));
      co_return;
    }

    // What the double writes leaves at once, without waiting for acknowledgements, as the
    // phone's messages do.
    boost::system::error_code ignored;
    beast::get_lowest_layer(accepted->stream).set_option(asio::ip::tcp::no_delay(true), ignored);
    websocket::stream<TLSStream&> ws(accepted->stream);
    auto [aec] = co_await ws.async_accept(accepted->request, asio::as_tuple(use_awaitable));
    if (aec) co_return;
    handOver(std::move(accepted), *link);
  }

  // Moves an upgraded connection to a thread of its own that reads and writes the socket
  // directly, with TLS on the socket itself: a lab server stands for another machine, and its
  // answers should cost the tunnel's measurements as little as the floor's reflecting relay
  // costs them, with no event loop between the socket and the reflection. Whatever the TLS
  // session and the upgrade had already read comes first.
  void handOver(std::shared_ptr<AcceptedStream> accepted, const Link& link) {
    PhoneFrames frames;
    const auto early = accepted->buffer.data();
    const auto room = frames.room(early.size());
    asio::buffer_copy(asio::buffer(room.data(), room.size()), early);
    frames.filled(early.size());

    SSL* ssl = accepted->stream.native_handle();
    ERR_clear_error();
    for (;;) {
      const auto more = frames.room(16 * 1024);
      const int n = SSL_read(ssl, more.data(), static_cast<int>(more.size()));
      if (n <= 0) break;
      frames.filled(static_cast<std::size_t>(n));
    }
    ERR_clear_error();

    std::lock_guard lock(mutex);
    if (stopping) return;
    // The socket leaves the loop: its descriptor is the thread's from here on, in blocking mode.
    boost::system::error_code ec;
    const int socket = beast::get_lowest_layer(accepted->stream).release(ec);
    if (ec) return;
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
    SSL_set_fd(ssl, socket);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_AUTO_RETRY);

    Connection& connection = connections.emplace_back();
    connection.socket = socket;
    connection.thread = std::thread(
        [this, &connection, accepted = std::move(accepted), ssl, frames = std::move(frames),
         cipher = LabServerCipher(base64Decode(link.secret).value(), link.id)]() mutable {
          // TLS on the socket writes with a plain send: a write to a connection the phone has
          // closed must fail with EPIPE here, not raise SIGPIPE in the whole process. Blocked on
          // this thread, the signal stays pending on it and goes with it.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          serveFrames(ssl, connection.socket, cipher, frames);
          {
            std::lock_guard lock(mutex);
            connection.ended = true;
            ::close(connection.socket);
          }
          // The TLS session and the stream are the loop's to free; handing them back also wakes a
          // loop that waits for what this connection recorded.
          auto executor = accepted->stream.get_executor();
          asio::post(executor, [accepted = std::move(accepted)] {});
        });
  }

  // The phone's messages on one connection, until it ends; on the connection's thread.
  void serveFrames(SSL* ssl, int socket, LabServerCipher& cipher, PhoneFrames& frames) {
    ServerFrames answers;
    const auto flush = [&] {
      std::size_t written = 0;
      while (written < answers.out.size()) {
        const int n = SSL_write(ssl, answers.out.data() + written,
                                static_cast<int>(answers.out.size() - written));
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
      }
      answers.out.clear();
      return true;
    };
    const auto read = [&] {
      const auto room = frames.room(64 * 1024);
      const int n = SSL_read(ssl, room.data(), static_cast<int>(room.size()));
      if (n <= 0) return false;
      frames.filled(static_cast<std::size_t>(n));
      return true;
    };
    const auto record = [&](std::uint16_t code) {
      std::lock_guard lock(mutex);
      closeCodes.push_back(code);
    };
    // The TLS session ends, then the TCP connection.
    const auto hangUp = [&] {
      if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
      ::shutdown(socket, SHUT_RDWR);
    };
    // Ends the connection: a close frame with `code` (the phone's own code answering its close),
    // what is gathered sent, the TLS session and the socket closed; `recorded` goes to the
    // close codes.
    const auto end = [&](std::uint16_t code, std::optional<std::uint16_t> recorded) {
      if (recorded) record(*recorded);
      answers.close(code);
      if (flush()) hangUp();
    };

    for (;;) {
      auto frame = frames.next();
      if (frame.kind == PhoneFrames::Kind::none) {
        // The answers to every message already received leave together, once the double has
        // handled all the input it has (or a record's worth has gathered).
        const bool answer =
            !answers.out.empty() && (SSL_has_pending(ssl) == 0 || answers.out.size() >= 16 * 1024);
        if ((answer && !flush()) || !read()) {
          // The connection ended without a close frame.
          record(0);
          return;
        }
        continue;
      }
      if (frame.kind == PhoneFrames::Kind::close) return end(frame.code, frame.code);
      if (frame.kind == PhoneFrames::Kind::invalid)
        return end(websocket::close_code::protocol_error, 0);
      if (frame.kind == PhoneFrames::Kind::ping) {
        answers.control(0xA, frame.payload);
        continue;
      }
      std::optional<std::span<const std::uint8_t>> opened;
      try {
        opened = cipher.openInPlace(frame.payload);
      } catch (const Error&) {
      }
      if (!opened) return end(websocket::close_code::policy_error, std::nullopt);
      const auto plaintext = *opened;
      Mode current;
      {
        std::lock_guard lock(mutex);
        if (recording) plaintexts.emplace_back(plaintext.begin(), plaintext.end());
        current = mode;
      }
      if (plaintext.size() == 1 && plaintext[0] == 'H') {
        switch (current) {
          case Mode::normal:
            answers.binary(cipher.seal(single('H')));
            break;
          case Mode::noHello:
            break;
          case Mode::remoteStop:
            answers.binary(cipher.seal(single('H')));
            answers.binary(cipher.seal(single('X')));
            break;
          case Mode::textFrame: {
            const std::uint8_t hello[1] = {'H'};
            answers.append(0x81, hello);
            break;
          }
          case Mode::counterGap:
            answers.binary(cipher.sealWithCounter(single('H'), cipher.sent + 2));
            break;
          case Mode::badPacket:
            answers.binary(cipher.seal(single('H')));
            // A well-formed packet travelling the wrong way: phone address to remote address.
            answers.binary(cipher.seal(wrongWayPacket()));
            break;
          case Mode::closeWithCode: {
            std::uint16_t code;
            {
              std::lock_guard lock(mutex);
              code = closeCode;
            }
            // The close handshake: the close frame, then the phone's frames until its own
            // close answers it.
            answers.close(code);
            if (!flush()) return;
            for (;;) {
              const auto next = frames.next();
              if (next.kind == PhoneFrames::Kind::close || next.kind == PhoneFrames::Kind::invalid)
                break;
              if (next.kind == PhoneFrames::Kind::none && !read()) break;
            }
            return hangUp();
          }
          case Mode::dropWithoutClose:
            ::shutdown(socket, SHUT_RDWR);
            return;
        }
        // What answers the hello leaves at once.
        if (!flush()) return;
      } else if (!plaintext.empty() && plaintext[0] == 'P' && current == Mode::normal) {
        // Only a normal link carries packets: after a scripted fault, nothing that follows the
        // hello may end the link for a reason of its own.
        if (const auto back = LocalPacket::reflected(plaintext.subspan(1))) {
          // "P" and the packet with its two addresses exchanged.
          answers.sealedPacket(cipher, *back);
          std::lock_guard lock(mutex);
          ++reflected;
        }
      }
    }
  }
};

LabServerDouble::LabServerDouble(asio::io_context& loop, const TestCertificateAuthority& ca,
                                 std::string host)
    : state_(std::make_shared<State>(loop, ca, std::move(host))) {
  std::weak_ptr<State> weak = state_;
  state_->server.upgrade(std::string(LabServerTransport::path),
                         [weak](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
                           if (auto state = weak.lock()) co_await state->serve(std::move(accepted));
                         });
}

LabServerDouble::~LabServerDouble() {
  state_->stopConnections();
  state_->server.stop();
}

LabServerDouble::Link LabServerDouble::issueLink() {
  Link link;
  link.id = hexEncode(crypto::randomBytes(16));
  link.secret = base64Encode(crypto::randomBytes(32));
  link.token = hexEncode(crypto::randomBytes(32));
  std::lock_guard lock(state_->mutex);
  state_->links[link.token] = link;
  return link;
}

boost::json::object LabServerDouble::command(const Link& link, double expires) const {
  boost::json::object command;
  command["operation"] = "server_probe";
  command["url"] = url();
  command["secret"] = link.secret;
  command["id"] = link.id;
  command["token"] = link.token;
  command["expires"] = expires;
  return command;
}

void LabServerDouble::setMode(Mode mode, std::uint16_t closeCode) {
  std::lock_guard lock(state_->mutex);
  state_->mode = mode;
  state_->closeCode = closeCode;
}

void LabServerDouble::recordPlaintexts(bool record) {
  std::lock_guard lock(state_->mutex);
  state_->recording = record;
}

std::uint16_t LabServerDouble::port() const {
  return state_->server.port();
}
const std::string& LabServerDouble::host() const {
  return state_->host;
}
std::string LabServerDouble::url() const {
  return "wss://" + state_->host + std::string(LabServerTransport::path);
}
WebSocketConnectTo LabServerDouble::connectTo() const {
  return {state_->host, 443, port()};
}

std::size_t LabServerDouble::upgradesRefused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}
std::vector<std::string> LabServerDouble::authorizations() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizations;
}
std::vector<std::vector<std::uint8_t>> LabServerDouble::plaintexts() const {
  std::lock_guard lock(state_->mutex);
  return state_->plaintexts;
}
std::size_t LabServerDouble::packetsReflected() const {
  std::lock_guard lock(state_->mutex);
  return state_->reflected;
}
std::vector<std::uint16_t> LabServerDouble::closeCodes() const {
  std::lock_guard lock(state_->mutex);
  return state_->closeCodes;
}

}  // namespace tamrel
