#include "testing/lab_server/lab_server_double.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "extensions/tunnel/local_packet.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/websocket/websocket_mask.hpp"
#include "platform/websocket/write_gathering_stream.hpp"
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

using PhoneSocket = websocket::stream<WriteGatheringStream<TLSStream&>>;

asio::awaitable<boost::system::error_code> writeSealed(PhoneSocket& ws, LabServerCipher& cipher,
                                                       Bytes plaintext) {
  const Bytes message = cipher.seal(plaintext);
  auto [ec, n] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(use_awaitable));
  co_return ec;
}

// Adds "P" and `packet`, sealed, to the gathered output as one binary frame (a server's frames
// are not masked), without a turn of the loop: the double answers a stream of packets at the
// rate the tunnel sends them, and the answers leave when it runs out of input. The message is
// written and sealed where it will be sent from.
void appendSealedPacket(PhoneSocket& ws, LabServerCipher& cipher,
                        std::span<const std::uint8_t> packet) {
  const std::size_t size = LabServerCipher::overhead + 1 + packet.size();  // at most 2,073
  const std::size_t headerSize = size < 126 ? 2 : 4;
  const auto frame = ws.next_layer().extend(headerSize + size);
  frame[0] = 0x82;  // FIN, binary
  if (headerSize == 2) {
    frame[1] = static_cast<std::uint8_t>(size);
  } else {
    frame[1] = 126;
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    frame[3] = static_cast<std::uint8_t>(size);
  }
  const auto message = frame.subspan(headerSize);
  message[LabServerCipher::counterSize] = 'P';
  std::copy(packet.begin(), packet.end(), message.begin() + LabServerCipher::counterSize + 1);
  cipher.sealInPlace(message);
}

// The phone's frames, read straight from the stream under the WebSocket: one read brings many
// frames, and each message is taken without a further read or turn of the loop. A client's
// frames are masked; the phone sends every message as one frame. A frame's payload is unmasked
// where it lies and stays there until the next call of `room`.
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

// Adds one unmasked control frame (a server's) to the gathered output.
void appendControl(PhoneSocket& ws, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  const std::uint8_t header[2] = {static_cast<std::uint8_t>(0x80 | opcode),
                                  static_cast<std::uint8_t>(payload.size())};
  ws.next_layer().append(header);
  ws.next_layer().append(payload);
}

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
    PhoneSocket ws(accepted->stream);
    ws.read_message_max(LabServerTransport::maximumMessageSize);
    ws.binary(true);
    auto [aec] = co_await ws.async_accept(accepted->request, asio::as_tuple(use_awaitable));
    if (aec) co_return;
    // The answers to every message already received leave together, once the double has
    // handled all the input it has read (at most a TLS record's worth, so the answers leave
    // in pieces of about one record), as a busy server's would. Whether more has arrived on the
    // socket is not asked: that would cost a system call for every message.
    auto& tls = accepted->stream;
    ws.next_layer().gather(true);
    ws.next_layer().flushBeforeRead([&tls] { return SSL_pending(tls.native_handle()) > 0; },
                                    16 * 1024);

    const auto secret = base64Decode(link->secret).value();
    LabServerCipher cipher(secret, link->id);

    PhoneFrames frames;
    // Ends the connection: a close frame with `code` (the phone's own code answering its close),
    // what is gathered sent, the TLS session and the socket closed; `recorded` goes to the
    // close codes.
    auto end = [&](std::uint16_t code,
                   std::optional<std::uint16_t> recorded) -> asio::awaitable<void> {
      if (recorded) {
        std::lock_guard lock(mutex);
        closeCodes.push_back(*recorded);
      }
      const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8),
                                       static_cast<std::uint8_t>(code)};
      appendControl(ws, 0x8, payload);
      co_await ws.next_layer().async_flush(asio::as_tuple(use_awaitable));
      co_await accepted->stream.async_shutdown(asio::as_tuple(use_awaitable));
      boost::system::error_code ignored;
      beast::get_lowest_layer(accepted->stream).close(ignored);
    };

    for (;;) {
      auto frame = frames.next();
      if (frame.kind == PhoneFrames::Kind::none) {
        constexpr std::size_t chunk = 64 * 1024;
        const auto room = frames.room(chunk);
        auto [rec, n] = co_await ws.next_layer().async_read_some(
            asio::buffer(room.data(), room.size()), asio::as_tuple(use_awaitable));
        frames.filled(n);
        if (rec) {
          // The connection ended without a close frame.
          std::lock_guard lock(mutex);
          closeCodes.push_back(0);
          co_return;
        }
        continue;
      }
      if (frame.kind == PhoneFrames::Kind::close) {
        co_await end(frame.code, frame.code);
        co_return;
      }
      if (frame.kind == PhoneFrames::Kind::invalid) {
        co_await end(websocket::close_code::protocol_error, 0);
        co_return;
      }
      if (frame.kind == PhoneFrames::Kind::ping) {
        appendControl(ws, 0xA, frame.payload);
        continue;
      }
      std::optional<std::span<const std::uint8_t>> opened;
      try {
        opened = cipher.openInPlace(frame.payload);
      } catch (const Error&) {
      }
      if (!opened) {
        co_await end(websocket::close_code::policy_error, std::nullopt);
        co_return;
      }
      const auto plaintext = *opened;
      Mode current;
      {
        std::lock_guard lock(mutex);
        if (recording) plaintexts.emplace_back(plaintext.begin(), plaintext.end());
        current = mode;
      }
      boost::system::error_code wec;
      if (plaintext.size() == 1 && plaintext[0] == 'H') {
        switch (current) {
          case Mode::normal:
            wec = co_await writeSealed(ws, cipher, single('H'));
            break;
          case Mode::noHello:
            break;
          case Mode::remoteStop:
            wec = co_await writeSealed(ws, cipher, single('H'));
            if (!wec) wec = co_await writeSealed(ws, cipher, single('X'));
            break;
          case Mode::textFrame: {
            ws.text(true);
            const std::string hello = "H";
            std::tie(wec, std::ignore) =
                co_await ws.async_write(asio::buffer(hello), asio::as_tuple(use_awaitable));
            ws.binary(true);
            break;
          }
          case Mode::counterGap: {
            const Bytes message = cipher.sealWithCounter(single('H'), cipher.sent + 2);
            std::tie(wec, std::ignore) =
                co_await ws.async_write(asio::buffer(message), asio::as_tuple(use_awaitable));
            break;
          }
          case Mode::badPacket: {
            wec = co_await writeSealed(ws, cipher, single('H'));
            // A well-formed packet travelling the wrong way: phone address to remote address.
            const Bytes packet = wrongWayPacket();
            if (!wec) wec = co_await writeSealed(ws, cipher, packet);
            break;
          }
          case Mode::closeWithCode: {
            std::uint16_t code;
            {
              std::lock_guard lock(mutex);
              code = closeCode;
            }
            co_await ws.async_close(websocket::close_reason(code), asio::as_tuple(use_awaitable));
            co_return;
          }
          case Mode::dropWithoutClose: {
            boost::system::error_code ignored;
            auto& socket = beast::get_lowest_layer(accepted->stream);
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
          }
        }
      } else if (!plaintext.empty() && plaintext[0] == 'P' && current != Mode::noHello) {
        if (const auto back = LocalPacket::reflected(plaintext.subspan(1))) {
          // "P" and the packet with its two addresses exchanged.
          appendSealedPacket(ws, cipher, *back);
          std::lock_guard lock(mutex);
          ++reflected;
        }
      }
      if (wec) co_return;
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
