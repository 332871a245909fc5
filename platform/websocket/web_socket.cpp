#include "platform/websocket/web_socket.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task.hpp"
#include "platform/net/port_number.hpp"
#include "platform/tls/tls_stream.hpp"
#include "platform/websocket/websocket_frame_header.hpp"
#include "platform/websocket/websocket_mask.hpp"
#include "platform/websocket/write_gathering_stream.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<WriteGatheringStream<TLSStream>>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t defaultMaximumMessageSize = 1 << 20;
// Messages sent back to back are gathered up to about one TLS record and then leave together.
constexpr std::size_t gatherLimit = 16 * 1024;

struct Target {
  std::string host;
  std::uint16_t port = 443;
  std::string hostHeader;  // host, with ":port" when not the default
  std::string resource;    // path and query
};

Target parseTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw url_error::make(url_error::badURL, text);
  if (parsed->scheme() != "wss") throw url_error::make(url_error::unsupportedURL, text);
  // A path after the host begins with "/"; the parser takes a host that begins like an IPv4
  // address ("1.2.3.4.example") as that address followed by a path, another host than written.
  const auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') throw url_error::make(url_error::badURL, text);
  Target target;
  target.host = parsed->host();
  // The host goes to the resolver, the TLS server name and the host-name check as a C string:
  // a NUL (written "%00") would cut it short there and name another host than the one checked.
  if (target.host.empty() || target.host.find('\0') != std::string::npos) {
    throw url_error::make(url_error::badURL, text);
  }
  const bool hasPort = parsed->has_port() && !parsed->port().empty();
  if (hasPort) {
    const auto port = portNumber(parsed->port());
    if (!port) throw url_error::make(url_error::badURL, text);
    target.port = *port;
  }
  target.hostHeader = parsed->encoded_host();
  if (hasPort) target.hostHeader += ":" + std::to_string(target.port);
  target.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.resource += "?" + std::string(parsed->encoded_query());
  return target;
}

// Masking keys for a client's frames, from the system's strong random source, drawn a block
// at a time.
class MaskKeys {
 public:
  std::array<std::uint8_t, 4> next() {
    if (at_ == block_.size()) {
      if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1) {
        std::random_device device;
        for (auto& b : block_) b = static_cast<std::uint8_t>(device());
      }
      at_ = 0;
    }
    std::array<std::uint8_t, 4> key;
    std::copy_n(block_.begin() + static_cast<long>(at_), 4, key.begin());
    at_ += 4;
    return key;
  }

 private:
  std::array<std::uint8_t, 1024> block_{};
  std::size_t at_ = block_.size();
};

class BeastWebSocketTask;

class BeastWebSocketSession final : public WebSocketSession,
                                    public std::enable_shared_from_this<BeastWebSocketSession> {
 public:
  BeastWebSocketSession(WebSocketSessionConfiguration configuration,
                        std::weak_ptr<WebSocketSessionDelegate> delegate)
      : configuration_(std::move(configuration)),
        delegate_(std::move(delegate)),
        tls_(asio::ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    if (!configuration_.additionalTrustedCertificatesPEM.empty()) {
      boost::system::error_code ignored;  // a bad PEM trusts nothing more; checking stays on
      tls_.add_certificate_authority(asio::buffer(configuration_.additionalTrustedCertificatesPEM),
                                     ignored);
    }
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  std::shared_ptr<WebSocketTask> webSocketTask(WebSocketRequest request) override;
  void invalidateAndCancel() override;

  const WebSocketSessionConfiguration& configuration() const { return configuration_; }
  std::weak_ptr<WebSocketSessionDelegate> delegate() const { return delegate_; }
  asio::ssl::context& tls() { return tls_; }

 private:
  WebSocketSessionConfiguration configuration_;
  std::weak_ptr<WebSocketSessionDelegate> delegate_;
  asio::ssl::context tls_;
  std::vector<std::weak_ptr<BeastWebSocketTask>> tasks_;
};

class BeastWebSocketTask final : public WebSocketTask,
                                 public std::enable_shared_from_this<BeastWebSocketTask> {
 public:
  BeastWebSocketTask(std::shared_ptr<BeastWebSocketSession> session, WebSocketRequest request)
      : session_(std::move(session)),
        request_(std::move(request)),
        stream_(EventLoop::context(), session_->tls()) {}

  void setMaximumMessageSize(std::size_t bytes) override { maximumMessageSize_ = bytes; }

  void resume() override {
    if (resumed_ || completed_) return;
    resumed_ = true;
    auto self = shared_from_this();
    const auto& configuration = session_->configuration();
    const double openingLimit =
        request_.timeoutInterval.value_or(configuration.timeoutIntervalForRequest);
    openingTimer_ = timer(openingLimit, [this] {
      if (!open_) complete(url_error::make(url_error::timedOut, request_.url));
    });
    // At the end of its life an open socket still says goodbye: a close frame with "going away"
    // follows any message being written, so the peer does not see a dropped connection.
    resourceTimer_ = timer(configuration.timeoutIntervalForResource, [this] {
      closeCode_ = websocket::close_code::going_away;
      complete(url_error::make(url_error::timedOut, request_.url), std::nullopt,
               /*closeGracefully=*/open_);
    });
    asio::co_spawn(
        EventLoop::context(), [self]() { return self->connect(); }, asio::detached);
  }

  void send(WebSocketMessage message, SendCompletion completion) override {
    if (completed_) {
      deliver([completion, error = endError_] { completion(error); });
      return;
    }
    if (open_ && !writing_ && !closeRequested_ && outbound_.empty()) {
      // Nothing is being written: the message leaves from this call, and completes on a later
      // turn, ahead of the write's own completion, so that what its completion sends is
      // gathered behind it. The writer takes over only if there is more to write by then.
      writing_ = true;
      auto& gathering = stream_.next_layer();
      gathering.gather(true);
      appendFrame(message);
      deliver([completion = std::move(completion)] { completion(std::nullopt); });
      gathering.async_flush(
          [self = shared_from_this()](boost::system::error_code error) { self->flushed(error); });
      return;
    }
    outbound_.push_back({std::move(message), std::move(completion)});
    pumpWrites();
  }

  void receive(ReceiveCompletion completion) override {
    if (completed_ || receive_) {
      const Error error =
          completed_ ? endError_ : url_error::make(url_error::unknown, request_.url);
      deliver([completion, error] { completion(error); });
      return;
    }
    receive_ = std::move(completion);
    if (open_) startRead();
  }

  void cancel(std::uint16_t closeCode, Bytes reason) override {
    if (completed_) return;
    const bool wasOpen = open_;
    closeCode_ = closeCode;
    complete(url_error::make(url_error::cancelled, request_.url), std::nullopt,
             /*closeGracefully=*/wasOpen);
  }

 private:
  struct Outbound {
    WebSocketMessage message;
    SendCompletion completion;
  };

  // Runs `work` on a later turn of the loop, keeping the task alive until then.
  void deliver(std::function<void()> work) {
    EventLoop::post([self = shared_from_this(), work = std::move(work)] { work(); });
  }

  template <class F>
  void tellDelegate(F call) {
    deliver([this, call = std::move(call)] {
      if (auto delegate = session_->delegate().lock()) call(*delegate);
    });
  }

  Task<void> timer(double seconds, std::function<void()> fire) {
    std::weak_ptr<BeastWebSocketTask> weak = shared_from_this();
    return spawn([weak, seconds, fire = std::move(fire)]() -> asio::awaitable<void> {
      try {
        co_await tamrel::sleep(seconds);
      } catch (const CancellationError&) {
        co_return;
      }
      if (auto self = weak.lock()) fire();
    });
  }

  asio::awaitable<void> connect() {
    auto self = shared_from_this();
    Target target;
    try {
      target = parseTarget(request_.url);
    } catch (const Error& e) {
      complete(e);
      co_return;
    }
    boost::system::error_code error;
    auto& socket = beast::get_lowest_layer(stream_);

    // Connect: to the loopback port a test seam names for this host, or to the resolved host.
    std::optional<std::uint16_t> loopback;
    for (const auto& c : session_->configuration().connectTo) {
      if (c.host == target.host && c.port == target.port) loopback = c.loopbackPort;
    }
    if (loopback) {
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), *loopback),
                                    asio::redirect_error(asio::use_awaitable, error));
    } else {
      tcp::resolver resolver(EventLoop::context());
      auto endpoints =
          co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                          asio::redirect_error(asio::use_awaitable, error));
      if (completed_) co_return;
      if (error) {
        complete(url_error::make(url_error::cannotFindHost, request_.url));
        co_return;
      }
      co_await asio::async_connect(socket, endpoints,
                                   asio::redirect_error(asio::use_awaitable, error));
    }
    if (completed_) co_return;
    if (error) {
      complete(url_error::make(url_error::cannotConnectToHost, request_.url));
      co_return;
    }
    // Every message goes out at once: without this, a small message written while the previous
    // one is unacknowledged waits for the peer's (delayed) acknowledgement.
    socket.set_option(tcp::no_delay(true), error);

    // TLS with the server name and host-name checking.
    auto& tls = stream_.next_layer().next_layer();
    SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
    tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, error));
    if (completed_) co_return;
    if (error) {
      const bool untrusted = SSL_get_verify_result(tls.native_handle()) != X509_V_OK;
      complete(url_error::make(
          untrusted ? url_error::serverCertificateUntrusted : url_error::secureConnectionFailed,
          request_.url));
      co_return;
    }

    // The upgrade, with the request's headers.
    auto headers = request_.headers;
    stream_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [name, value] : headers) r.set(name, value);
    }));
    websocket::response_type response;
    stream_.next_layer().readAheadByFrames();
    co_await stream_.async_handshake(response, target.hostHeader, target.resource,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (completed_) co_return;
    if (error) {
      const int status = response.result_int();
      if (status >= 300 && status < 400) {
        const std::string location(response[beast::http::field::location]);
        tellDelegate([status, location, this](WebSocketSessionDelegate& d) {
          d.willPerformHTTPRedirection(*this, status, location);
        });
      }
      complete(url_error::make(
          status != 0 ? url_error::badServerResponse : url_error::networkConnectionLost,
          request_.url));
      co_return;
    }
    stream_.binary(true);
    open_ = true;
    openingTimer_.cancel();
    tellDelegate([this](WebSocketSessionDelegate& d) { d.didOpen(*this, ""); });
    if (receive_) startRead();
    pumpWrites();
  }

  void startRead() {
    if (reading_) return;
    reading_ = true;
    auto self = shared_from_this();
    asio::co_spawn(
        EventLoop::context(), [self]() { return self->read(); }, asio::detached);
  }

  // The one reader: reads a message for each receive asked for. A receive that the completion
  // asks for again is served by the same reader, without a new coroutine and a turn of the loop
  // in between; the completion itself already runs on a later turn than its receive().
  asio::awaitable<void> read() {
    auto self = shared_from_this();
    auto& gathering = stream_.next_layer();
    // Off the stack of the receive() that started the reader.
    co_await asio::post(EventLoop::context(), asio::use_awaitable);
    while (receive_ && !completed_) {
      // A binary message in one plain frame is read ahead and taken once it is whole, and the
      // receive completes in the same turn as the read that completed it; anything else (a
      // control frame, text, a fragment, the end of the input) goes through the WebSocket's own
      // reading.
      std::optional<WebSocketMessage> message;
      if (auto payload = gathering.takeDataFrame(maximumMessageSize_)) {
        message = WebSocketMessage{WebSocketMessage::Type::data, std::move(*payload)};
      } else {
        if (gathering.dataFrameComing(maximumMessageSize_)) {
          boost::system::error_code error;
          co_await gathering.async_fill(asio::redirect_error(asio::use_awaitable, error));
          if (!error || completed_) continue;
        }
        message = co_await readMessage();
      }
      if (!message) break;
      auto completion = std::exchange(receive_, nullptr);
      completion(std::move(*message));
    }
    reading_ = false;
  }

  // Reads one message; nothing when the task ended (then the waiting receive has been told).
  asio::awaitable<std::optional<WebSocketMessage>> readMessage() {
    // The buffer's limit bounds a message: a longer one fails this read with buffer_overflow
    // before more than the limit is held.
    beast::flat_buffer buffer(maximumMessageSize_);
    boost::system::error_code error;
    co_await stream_.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (completed_) co_return std::nullopt;
    if (error == websocket::error::closed) {
      // The peer's close frame: its code first, then the receive fails, then the task ends.
      const auto code = static_cast<std::uint16_t>(stream_.reason().code);
      const std::string text(stream_.reason().reason.data(), stream_.reason().reason.size());
      tellDelegate([this, code, text](WebSocketSessionDelegate& d) {
        d.didClose(*this, code, Bytes(text.begin(), text.end()));
      });
      complete(std::nullopt, url_error::make(url_error::networkConnectionLost, request_.url));
      co_return std::nullopt;
    }
    if (error) {
      const bool tooBig =
          error == websocket::error::buffer_overflow || error == websocket::error::message_too_big;
      complete(url_error::make(
          tooBig ? url_error::dataLengthExceedsMaximum : url_error::networkConnectionLost,
          request_.url));
      co_return std::nullopt;
    }
    WebSocketMessage message;
    message.type =
        stream_.got_text() ? WebSocketMessage::Type::string : WebSocketMessage::Type::data;
    const auto data = buffer.data();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    message.bytes.assign(begin, begin + data.size());
    co_return message;
  }

  // The end of a write started by send(): the writer goes on when messages are waiting or the
  // close frame is due.
  void flushed(boost::system::error_code error) {
    if (!completed_ && error) {
      complete(url_error::make(url_error::networkConnectionLost, request_.url));
    }
    auto& gathering = stream_.next_layer();
    if (closeRequested_ || (!completed_ && (!outbound_.empty() || gathering.gathered() > 0))) {
      auto self = shared_from_this();
      asio::co_spawn(
          EventLoop::context(), [self]() { return self->write(/*laterTurn=*/true); },
          asio::detached);
      return;
    }
    gathering.gather(false);
    writing_ = false;
  }

  void pumpWrites() {
    if (!open_ || writing_ || (outbound_.empty() && !closeRequested_)) return;
    writing_ = true;
    auto self = shared_from_this();
    asio::co_spawn(
        EventLoop::context(), [self]() { return self->write(/*laterTurn=*/false); },
        asio::detached);
  }

  // The one writer: sends queued messages in order, then the close frame when one is asked for.
  // Messages are framed straight into the gathering buffer
  // (platform/websocket/write_gathering_stream.hpp), and each completes once it is there: after
  // its send() has returned, since the writer starts on a later turn, and a message its
  // completion sends joins the same buffer within the same turn, so a sender that keeps one
  // message in flight costs no turn of the loop per message. The buffer leaves as one write when
  // it holds about a TLS record or when no message is waiting. A write that fails after its
  // messages completed ends the task, and the waiting sends fail with it. `laterTurn`: started
  // where the completions of messages may run at once (not from a send() or receive()).
  asio::awaitable<void> write(bool laterTurn) {
    auto self = shared_from_this();
    boost::system::error_code error;
    auto& gathering = stream_.next_layer();
    gathering.gather(true);
    // Off the stack of the send() or receive() that started the writer.
    if (!laterTurn) co_await asio::post(EventLoop::context(), asio::use_awaitable);
    while (!completed_ && (!outbound_.empty() || gathering.gathered() > 0)) {
      while (!completed_ && !outbound_.empty() && gathering.gathered() < gatherLimit) {
        Outbound next = std::move(outbound_.front());
        outbound_.pop_front();
        appendFrame(next.message);
        next.completion(std::nullopt);
      }
      if (completed_) break;
      co_await gathering.async_flush(asio::redirect_error(asio::use_awaitable, error));
      if (!completed_ && error)
        complete(url_error::make(url_error::networkConnectionLost, request_.url));
    }
    // What is still gathered belonged to messages of a task that has ended; the close frame goes
    // straight out.
    gathering.gather(false);
    if (closeRequested_) {
      closeRequested_ = false;
      co_await stream_.async_close(websocket::close_reason(closeCode_),
                                   asio::redirect_error(asio::use_awaitable, error));
      closeTransport();
    }
    writing_ = false;
  }

  // Adds `message` to the gathering buffer as one final frame, masked as a client's frames are,
  // with a fresh key from the system's random source. The frame is written where it will be
  // sent from, in one pass over the payload.
  void appendFrame(const WebSocketMessage& message) {
    const auto& payload = message.bytes;
    const std::size_t size = payload.size();
    std::uint8_t header[maxWebSocketHeaderSize + 4];
    std::size_t headerSize = writeWebSocketHeader(
        header, message.type == WebSocketMessage::Type::data ? 0x82 : 0x81,  // FIN, opcode
        size, true);
    const auto key = maskKeys_.next();
    for (std::uint8_t b : key) header[headerSize++] = b;

    const auto frame = stream_.next_layer().extend(headerSize + size);
    std::memcpy(frame.data(), header, headerSize);
    applyWebSocketMask(payload, key.data(), frame.data() + headerSize);
  }

  void closeTransport() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close(ignored);
  }

  // Ends the task once: the waiting receive and sends fail with `operationError` (the task's
  // error when not given), the delegate hears didComplete with `taskError`, and the connection
  // closes, gracefully with a close frame when asked.
  void complete(std::optional<Error> taskError, std::optional<Error> operationError = std::nullopt,
                bool closeGracefully = false) {
    if (completed_) return;
    completed_ = true;
    endError_ = operationError ? *operationError
                : taskError    ? *taskError
                               : url_error::make(url_error::networkConnectionLost, request_.url);
    if (openingTimer_) openingTimer_.cancel();
    if (resourceTimer_) resourceTimer_.cancel();
    if (auto completion = std::exchange(receive_, nullptr)) {
      deliver([completion, e = endError_] { completion(e); });
    }
    for (auto& o : std::exchange(outbound_, {})) {
      deliver([c = std::move(o.completion), e = endError_] { c(e); });
    }
    tellDelegate(
        [this, taskError](WebSocketSessionDelegate& d) { d.didComplete(*this, taskError); });
    if (closeGracefully && open_) {
      closeRequested_ = true;
      if (!writing_) pumpWrites();
      // A writer under way sends the close frame after its message.
    } else {
      closeTransport();
    }
  }

  std::shared_ptr<BeastWebSocketSession> session_;
  WebSocketRequest request_;
  Stream stream_;
  std::size_t maximumMessageSize_ = defaultMaximumMessageSize;
  bool resumed_ = false;
  bool open_ = false;
  bool completed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool closeRequested_ = false;
  std::uint16_t closeCode_ = websocket::close_code::going_away;
  Error endError_{std::string(url_error::domain), url_error::unknown};
  ReceiveCompletion receive_;
  std::deque<Outbound> outbound_;
  MaskKeys maskKeys_;
  Task<void> openingTimer_;
  Task<void> resourceTimer_;
};

std::shared_ptr<WebSocketTask> BeastWebSocketSession::webSocketTask(WebSocketRequest request) {
  auto task = std::make_shared<BeastWebSocketTask>(shared_from_this(), std::move(request));
  tasks_.push_back(task);
  return task;
}

void BeastWebSocketSession::invalidateAndCancel() {
  delegate_.reset();
  for (auto& weak : std::exchange(tasks_, {})) {
    if (auto task = weak.lock()) task->cancel(websocket::close_code::going_away, {});
  }
}

}  // namespace

std::shared_ptr<WebSocketSession> makeWebSocketSession(
    WebSocketSessionConfiguration configuration, std::weak_ptr<WebSocketSessionDelegate> delegate) {
  return std::make_shared<BeastWebSocketSession>(std::move(configuration), std::move(delegate));
}

}  // namespace tamrel
