#include "extensions/tunnel/lab_server_transport.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "extensions/tunnel/local_packet.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/net/port_number.hpp"
#include "platform/trace/hop_trace.hpp"

#ifndef TAMREL_TUNNEL_DOMAIN_SUFFIX
#error "TAMREL_TUNNEL_DOMAIN_SUFFIX is a build setting of the tunnel"
#endif

namespace tamrel {

const std::string_view labTunnelDomainSuffix = TAMREL_TUNNEL_DOMAIN_SUFFIX;

namespace {

constexpr std::uint8_t helloKind = 'H';
constexpr std::uint8_t packetKind = 'P';
constexpr std::uint8_t stopKind = 'X';
constexpr std::uint16_t goingAway = 1001;

[[noreturn]] void refuse() { throw url_error::make(url_error::badURL); }

const boost::json::value& required(const boost::json::object& options, std::string_view key) {
  const auto* value = options.if_contains(key);
  if (!value) refuse();
  return *value;
}

std::string_view text(const boost::json::object& options, std::string_view key) {
  auto s = json::asString(required(options, key));
  if (!s) refuse();
  return *s;
}

// A host name as the resolver takes it: letters, digits, hyphens and dots only. Nothing
// percent-encoded, so the name that is checked is the name that is connected to.
bool isPlainHostName(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

// "wss", a host name under the tunnel domain, a port (if any) of at most 65,535, exactly the lab
// path, no query (not even an empty one) and no user part.
std::string checkedURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "wss" || !parsed->has_authority() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->encoded_path() != LabServerTransport::path) {
    refuse();
  }
  if (parsed->has_port() && !parsed->port().empty() && !portNumber(parsed->port())) refuse();
  const std::string_view host = parsed->encoded_host();
  const auto& suffix = labTunnelDomainSuffix;
  if (parsed->host_type() != boost::urls::host_type::name || !isPlainHostName(host) ||
      host.size() <= suffix.size() || !host.ends_with(suffix) || host.front() == '.') {
    refuse();
  }
  return std::string(url);
}

bool matchesHex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace

std::string checkedLabServerURL(std::string_view url) {
  return checkedURL(url);
}

struct LabServerTransport::Private {};

std::shared_ptr<LabServerTransport> LabServerTransport::create(
    const boost::json::object& options, const DispatchQueue& queue, PacketCallback onPacket,
    std::function<void()> onConnected, std::function<void()> onWritable, StopCallback onStop,
    WebSocketSessionFactory sessions) {
  // 1. The options, in order; the first failure ends creation.
  std::string url = checkedURL(text(options, "url"));
  auto secret = base64Decode(text(options, "secret"));
  if (!secret || secret->size() != LabPacketCipher::secretSize) refuse();
  const std::string id(text(options, "id"));
  if (!matchesHex(id, 32)) refuse();
  std::string token(text(options, "token"));
  if (!matchesHex(token, 64)) refuse();
  const auto expires = json::asNumber(required(options, "expires"));
  if (!expires || !(*expires > clock::now())) refuse();
  if (!(*expires <= clock::now() + longestLife)) refuse();
  if (LabPacketCipher::wasKeyed(*secret, id)) refuse();

  // 2, 3. Nothing open yet; the cipher keyed from the secret and the id text.
  LabPacketCipher cipher(*secret, id);
  std::fill(secret->begin(), secret->end(), 0);
  return std::make_shared<LabServerTransport>(
      Private{}, queue, std::move(cipher), std::move(url), std::move(token), *expires,
      std::move(onPacket), std::move(onConnected), std::move(onWritable), std::move(onStop),
      std::move(sessions));
}

LabServerTransport::LabServerTransport(const Private&, const DispatchQueue& queue,
                                       LabPacketCipher cipher, std::string url, std::string token,
                                       double expires, PacketCallback onPacket,
                                       std::function<void()> onConnected,
                                       std::function<void()> onWritable, StopCallback onStop,
                                       WebSocketSessionFactory sessions)
    : queue_(queue), cipher_(std::move(cipher)), onPacket_(std::move(onPacket)),
      onConnected_(std::move(onConnected)), onWritable_(std::move(onWritable)),
      onStop_(std::move(onStop)), url_(std::move(url)), token_(std::move(token)),
      expires_(expires), sessions_(std::move(sessions)) {}

void LabServerTransport::start() {
  if (session_ || ended_) return;
  // One reading of the clock for the task's life and the deadline, so both end together.
  const double life = std::max(expires_ - clock::now(), 1.0);
  deadlineUptime_ = clock::uptime() + life;

  // 1. A session of our own: the opening time-out and the link's whole life as the resource
  // time-out.
  WebSocketSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = requestTimeout;
  configuration.timeoutIntervalForResource = life;
  session_ = sessions_(std::move(configuration), weak_from_this());

  // 2, 3. The request with the bearer token; the socket with its message limit.
  WebSocketRequest request;
  request.url = url_;
  request.headers.emplace_back("Authorization", "Bearer " + token_);
  websocket_ = session_->webSocketTask(std::move(request));
  websocket_->setMaximumMessageSize(maximumMessageSize);
  websocket_->resume();

  // 4. The hello is the first sealed message (counter 1).
  if (!ended_ && pending_.push({helloKind})) runSendPump();

  // 5. One receive at a time.
  armReceive();

  // 6. The deadline.
  std::weak_ptr<LabServerTransport> weak = weak_from_this();
  deadline_ = std::make_shared<DispatchWorkItem>([weak] {
    if (auto link = weak.lock()) link->stop(lab_stop_reason::deadline, 0);
  });
  queue_.asyncAfter(life, deadline_);
}

bool LabServerTransport::send(std::span<const std::uint8_t> packet) {
  if (!LocalPacket::isAllowed(packet, /*incoming=*/false)) return false;
  // Room for the counter and the tag too: the send pump seals the plaintext where it lies.
  std::vector<std::uint8_t> plaintext;
  plaintext.reserve(1 + packet.size() + LabPacketCipher::sealingRoom);
  plaintext.push_back(packetKind);
  plaintext.insert(plaintext.end(), packet.begin(), packet.end());
  if (ended_) return false;
  if (!pending_.push(std::move(plaintext))) return false;
  runSendPump();
  return true;
}

void LabServerTransport::runSendPump() {
  if (ended_ || sending_ || !websocket_) return;
  auto next = pending_.pop();
  if (!next) return;
  const auto traced = hop_trace::tag(std::span(next->message).subspan(1));
  std::vector<std::uint8_t> sealed = std::move(next->message);
  try {
    cipher_.sealInPlace(sealed);
  } catch (const Error& e) {
    stop(lab_stop_reason::encryptError, e.code());
    return;
  }
  hop_trace::mark(hop_trace::Hop::sealed, traced);
  sending_ = true;
  std::weak_ptr<LabServerTransport> weak = weak_from_this();
  const bool resumed = next->resumed;
  websocket_->send(WebSocketMessage{WebSocketMessage::Type::data, std::move(sealed)},
                   [weak, resumed, traced](std::optional<Error> error) {
                     hop_trace::mark(hop_trace::Hop::socketWritten, traced);
                     auto link = weak.lock();
                     if (!link || link->ended_) return;
                     link->sending_ = false;
                     if (error) {
                       link->stopForTransport(lab_stop_reason::sendError, *error);
                       return;
                     }
                     if (resumed && link->onWritable_) link->onWritable_();
                     link->runSendPump();
                   });
}

void LabServerTransport::armReceive() {
  if (!websocket_) return;
  std::weak_ptr<LabServerTransport> weak = weak_from_this();
  websocket_->receive([weak](std::variant<WebSocketMessage, Error> result) {
    auto link = weak.lock();
    if (!link || link->ended_) return;
    link->received(std::move(result));
  });
}

void LabServerTransport::received(std::variant<WebSocketMessage, Error> result) {
  const auto arrived = hop_trace::now();
  // 1. A failed receive.
  if (const auto* error = std::get_if<Error>(&result)) {
    stopForTransport(lab_stop_reason::receiveError, *error);
    return;
  }
  // 2. Only binary messages that open are valid.
  auto& message = std::get<WebSocketMessage>(result);
  if (message.type != WebSocketMessage::Type::data) {
    stop(lab_stop_reason::invalidPacket, url_error::badServerResponse);
    return;
  }
  std::vector<std::uint8_t> plaintext = std::move(message.bytes);
  try {
    cipher_.openInPlace(plaintext);
  } catch (const Error& e) {
    stop(lab_stop_reason::invalidPacket, e.code());
    return;
  }
  // 3. The server's stop: no further receive.
  if (plaintext.size() == 1 && plaintext[0] == stopKind) {
    stop(lab_stop_reason::remoteStop, 0);
    return;
  }
  // 4. The server's hello, as often as it comes.
  if (plaintext.size() == 1 && plaintext[0] == helloKind) {
    if (onConnected_) onConnected_();
    if (websocket_) armReceive();
    return;
  }
  // 5. A packet for the phone that passes the lab filter.
  if (!plaintext.empty() && plaintext[0] == packetKind &&
      LocalPacket::isAllowed(std::span(plaintext).subspan(1), /*incoming=*/true)) {
    if (hop_trace::enabled()) {
      const auto traced = hop_trace::tag(std::span(plaintext).subspan(1));
      hop_trace::mark(hop_trace::Hop::received, traced, arrived);
      hop_trace::mark(hop_trace::Hop::opened, traced);
    }
    // The packet takes over the plaintext's storage, without its kind byte.
    plaintext.erase(plaintext.begin());
    if (onPacket_) onPacket_(std::move(plaintext));
    if (websocket_) armReceive();
    return;
  }
  stop(lab_stop_reason::invalidPacket, url_error::badServerResponse);
}

void LabServerTransport::stopForTransport(std::string_view reason, const Error& error) {
  if (url_error::is(error, url_error::timedOut) && clock::uptime() >= deadlineUptime_) {
    stop(lab_stop_reason::deadline, 0);
    return;
  }
  stop(reason, error.code());
}

void LabServerTransport::stop(std::string_view reason, long code) {
  // 1, 2. Only the first stop counts.
  if (ended_) return;
  ended_ = true;
  // 3. No deadline any more.
  if (deadline_) deadline_->cancel();
  // 4. The queue empties; its counters survive.
  pending_.reset();
  // 5, 6. Close with "going away", end the session, let go of both.
  if (websocket_) websocket_->cancel(goingAway, {});
  if (session_) session_->invalidateAndCancel();
  websocket_.reset();
  session_.reset();
  // 7.
  if (onStop_) onStop_(std::string(reason), code);
}

bool LabServerTransport::acceptingPackets() const { return !ended_ && pending_.accepting(); }

LabPacketBuffer::Metrics LabServerTransport::flowMetrics() const { return pending_.stats(); }

void LabServerTransport::didOpen(WebSocketTask&, const std::string&) {
  // Connected only once the server's hello arrives.
}

void LabServerTransport::didClose(WebSocketTask& task, std::uint16_t closeCode,
                                  const std::vector<std::uint8_t>&) {
  if (ended_ || &task != websocket_.get()) return;
  stop(lab_stop_reason::socketClosed, closeCode);
}

void LabServerTransport::didComplete(WebSocketTask& task, const std::optional<Error>& error) {
  if (ended_ || !error || &task != websocket_.get()) return;
  stopForTransport(lab_stop_reason::taskError, *error);
}

void LabServerTransport::willPerformHTTPRedirection(WebSocketTask&, int, const std::string&) {
  // Redirects are refused: the socket fails instead of following.
}

}  // namespace tamrel
