// The Beast WebSocket task against the TLS loopback server: certificate checking stays on, and
// a message above the maximum size fails the receive. (The lab link's end-to-end tests cover
// opening, messages both ways, close codes and dropped connections.)

#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/websocket/web_socket.hpp"
#include "testing/tls_server/server_web_socket.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;

struct Recorder final : WebSocketSessionDelegate {
  std::vector<std::optional<Error>> completions;
  void didComplete(WebSocketTask&, const std::optional<Error>& error) override {
    completions.push_back(error);
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : server_(EventLoop::context(), ca_, {"ws.test.example"}) {
    // Accepts the upgrade and sends one 3,000-byte binary message.
    server_.upgrade("/socket",
                    [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
                      ServerWebSocket ws(std::move(accepted));
                      auto ec = co_await ws.accept();
                      if (ec) co_return;
                      const std::vector<std::uint8_t> big(3000, 7);
                      co_await ws.write(big);
                      std::vector<std::uint8_t> ignored;
                      co_await ws.read(ignored);
                    });
  }

  // Sends binary messages of 2,072, 2,073 and 2,074 bytes, one after another.
  void serveSizesAroundTheLimit() {
    server_.upgrade(
        "/sizes", [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
          ServerWebSocket ws(std::move(accepted));
          auto ec = co_await ws.accept();
          if (ec) co_return;
          for (std::size_t size = 2072; size <= 2074; ++size) {
            const std::vector<std::uint8_t> message(size, static_cast<std::uint8_t>(size));
            co_await ws.write(message);
          }
          std::vector<std::uint8_t> ignored;
          co_await ws.read(ignored);
        });
  }

  // Echoes every message, binary or text, until the socket closes.
  void serveEcho() {
    server_.upgrade("/echo", [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
      ServerWebSocket ws(std::move(accepted));
      if (co_await ws.accept()) co_return;
      for (;;) {
        std::vector<std::uint8_t> message;
        if (co_await ws.read(message)) co_return;
        ws.setBinary(!ws.receivedText());
        if (co_await ws.write(message)) co_return;
      }
    });
  }

  std::shared_ptr<WebSocketTask> open(bool trustTestCA, std::shared_ptr<Recorder> delegate,
                                      const std::string& path = "/socket") {
    WebSocketSessionConfiguration c;
    c.connectTo = {{"ws.test.example", 443, server_.port()}};
    if (trustTestCA) c.additionalTrustedCertificatesPEM = ca_.certificatePEM();
    session_ = makeWebSocketSession(c, delegate);
    auto task = session_->webSocketTask({"wss://ws.test.example" + path, {}, std::nullopt});
    task->setMaximumMessageSize(2073);
    task->resume();
    return task;
  }

  std::variant<WebSocketMessage, Error> receiveOne(WebSocketTask& task) {
    std::optional<std::variant<WebSocketMessage, Error>> result;
    task.receive([&](std::variant<WebSocketMessage, Error> r) { result = std::move(r); });
    EventLoop::runWhile([&] { return !result; }, 60, "!result");
    return *result;
  }

  TestCertificateAuthority ca_;
  TLSTestServer server_;
  std::shared_ptr<WebSocketSession> session_;
};

TEST_F(WebSocketTest, AServerOutsideTheTrustedRootsIsRefused) {
  auto delegate = std::make_shared<Recorder>();
  auto task = open(false, delegate);
  auto result = receiveOne(*task);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_TRUE(url_error::is(std::get<Error>(result), url_error::serverCertificateUntrusted))
      << std::get<Error>(result).code();
  EventLoop::runWhile([&] { return delegate->completions.empty(); }, 60,
                      "delegate->completions.empty()");
  EXPECT_EQ(delegate->completions[0]->code(), url_error::serverCertificateUntrusted);
}

TEST_F(WebSocketTest, AMessageAboveTheMaximumSizeFailsTheReceive) {
  auto delegate = std::make_shared<Recorder>();
  auto task = open(true, delegate);
  auto result = receiveOne(*task);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_TRUE(url_error::is(std::get<Error>(result), url_error::dataLengthExceedsMaximum))
      << std::get<Error>(result).code();
  EventLoop::runWhile([&] { return delegate->completions.empty(); }, 60,
                      "delegate->completions.empty()");
  task->cancel(1001, {});
  session_->invalidateAndCancel();
  EventLoop::runUntilIdle();
}

TEST_F(WebSocketTest, TheMaximumSizeItselfIsReceivedAndOneByteMoreIsNot) {
  serveSizesAroundTheLimit();
  auto delegate = std::make_shared<Recorder>();
  auto task = open(true, delegate, "/sizes");
  for (std::size_t size : {2072u, 2073u}) {
    auto result = receiveOne(*task);
    ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(result))
        << size << ": " << std::get<Error>(result).code();
    EXPECT_EQ(std::get<WebSocketMessage>(result).bytes,
              std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size)));
  }
  auto result = receiveOne(*task);
  ASSERT_TRUE(std::holds_alternative<Error>(result)) << "2,074 bytes were received";
  EXPECT_TRUE(url_error::is(std::get<Error>(result), url_error::dataLengthExceedsMaximum))
      << std::get<Error>(result).code();
  EventLoop::runWhile([&] { return delegate->completions.empty(); }, 60, "the task's end");
  session_->invalidateAndCancel();
  EventLoop::runUntilIdle();
}

TEST_F(WebSocketTest, AHostWithANulOrAPortOutOfRangeIsABadURLAndConnectsNowhere) {
  // The NUL would cut the host short where it is used as a C string, and a host that begins
  // like an IPv4 address would be read as that address: each would reach a server other than
  // the one named (here this test's own server on 127.0.0.1).
  const std::string port = std::to_string(server_.port());
  const std::string urls[] = {
      "wss://127.0.0.1%00.ws.test.example:" + port + "/socket",
      "wss://ws.test.example%00:" + port + "/socket",
      "wss://127.0.0.1.ws.test.example:" + port + "/socket",
      "wss://ws.test.example:65536/socket",
      "wss://ws.test.example:99999/socket",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto delegate = std::make_shared<Recorder>();
    WebSocketSessionConfiguration c;
    c.connectTo = {{"ws.test.example", 443, server_.port()},
                   {"ws.test.example", 0, server_.port()}};
    c.additionalTrustedCertificatesPEM = ca_.certificatePEM();
    session_ = makeWebSocketSession(c, delegate);
    auto task = session_->webSocketTask({url, {}, std::nullopt});
    task->resume();
    auto result = receiveOne(*task);
    ASSERT_TRUE(std::holds_alternative<Error>(result));
    EXPECT_TRUE(url_error::is(std::get<Error>(result), url_error::badURL))
        << std::get<Error>(result).code();
    EventLoop::runWhile([&] { return delegate->completions.empty(); }, 60,
                        "delegate->completions.empty()");
    EXPECT_EQ(delegate->completions[0]->code(), url_error::badURL);
  }
  EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

// Sends go out in order and each completes on a later turn than its send(), also when the next
// message is sent from the completion of the one before (one send in flight, as the lab link
// sends): a burst larger than what the writer gathers for one write, then a last short one,
// all arrive.
TEST_F(WebSocketTest, MessagesSentFromEachOthersCompletionsAllArriveInOrder) {
  serveEcho();
  auto delegate = std::make_shared<Recorder>();
  auto task = open(true, delegate, "/echo");
  constexpr int count = 40;  // 40 × 1,500 bytes: more than one gathered write
  auto message = [](int i) {
    WebSocketMessage m;
    m.type = i == count - 1 ? WebSocketMessage::Type::string : WebSocketMessage::Type::data;
    m.bytes.assign(i == count - 1 ? 3 : 1500, static_cast<std::uint8_t>('a' + i % 26));
    return m;
  };
  int completed = 0;
  bool inline_ = false;
  std::function<void(int)> sendFrom = [&](int i) {
    task->send(message(i), [&, i](std::optional<Error> error) {
      EXPECT_FALSE(error) << i;
      ++completed;
      if (i + 1 < count) sendFrom(i + 1);
    });
    // Completions 0 to i - 1 have run; this one must not have yet.
    if (completed > i) inline_ = true;
  };
  sendFrom(0);
  std::vector<WebSocketMessage> echoed;
  std::function<void()> receiveNext = [&] {
    task->receive([&](std::variant<WebSocketMessage, Error> r) {
      ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(r)) << std::get<Error>(r).code();
      echoed.push_back(std::get<WebSocketMessage>(std::move(r)));
      if (echoed.size() < count) receiveNext();
    });
  };
  receiveNext();
  EventLoop::runWhile([&] { return echoed.size() < count; }, 60, "every echo");
  EXPECT_EQ(completed, count);
  EXPECT_FALSE(inline_) << "a send completed before its send() returned";
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(echoed[i].type, message(i).type) << i;
    EXPECT_EQ(echoed[i].bytes, message(i).bytes) << i;
  }
  // On an open socket with nothing being written, a send leaves at once and still completes
  // after its send() returned; what its completion sends, while that write is under way, follows.
  bool done = false, followed = false;
  task->send(message(1), [&](std::optional<Error> error) {
    EXPECT_FALSE(error);
    done = true;
    task->send(message(2), [&](std::optional<Error> error) {
      EXPECT_FALSE(error);
      followed = true;
    });
  });
  EXPECT_FALSE(done) << "a send on an idle socket completed before its send() returned";
  for (int i : {1, 2}) {
    auto again = receiveOne(*task);
    ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(again)) << i;
    EXPECT_EQ(std::get<WebSocketMessage>(again).bytes, message(i).bytes) << i;
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(followed);
  task->cancel(1001, {});
  session_->invalidateAndCancel();
  EventLoop::runUntilIdle();
}

// Every length form of a frame (7-bit, 16-bit and 64-bit lengths, at their edges), binary and
// text, reaches the server whole and unmasked to the same bytes: the server answers each
// message with its type, its length and a sum of its bytes.
TEST_F(WebSocketTest, MessagesOfEveryFrameLengthArriveIntact) {
  server_.upgrade(
      "/measure", [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
        ServerWebSocket ws(std::move(accepted));
        ws.setMaximumMessageSize(1 << 20);
        if (co_await ws.accept()) co_return;
        ws.setBinary(false);
        for (;;) {
          std::vector<std::uint8_t> message;
          if (co_await ws.read(message)) co_return;
          std::uint64_t sum = 0;
          for (std::size_t i = 0; i < message.size(); ++i) sum += message[i] * (i % 7 + 1);
          const std::string answer = std::string(ws.receivedText() ? "text " : "data ") +
                                     std::to_string(message.size()) + " " + std::to_string(sum);
          if (co_await ws.write(answer)) co_return;
        }
      });
  auto delegate = std::make_shared<Recorder>();
  auto task = open(true, delegate, "/measure");
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 1281, 65535, 65536, 70000};
  for (const auto type : {WebSocketMessage::Type::data, WebSocketMessage::Type::string}) {
    for (const std::size_t size : sizes) {
      WebSocketMessage m;
      m.type = type;
      m.bytes.resize(size);
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < size; ++i) {
        m.bytes[i] = static_cast<std::uint8_t>('a' + (i * 31 + size) % 26);
        sum += m.bytes[i] * (i % 7 + 1);
      }
      std::optional<Error> sent = Error(std::string(url_error::domain), url_error::unknown);
      task->send(std::move(m), [&](std::optional<Error> error) { sent = error; });
      auto result = receiveOne(*task);
      ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(result)) << size;
      const auto& answer = std::get<WebSocketMessage>(result).bytes;
      const std::string expected =
          std::string(type == WebSocketMessage::Type::data ? "data " : "text ") +
          std::to_string(size) + " " + std::to_string(sum);
      EXPECT_EQ(std::string(answer.begin(), answer.end()), expected);
      EXPECT_FALSE(sent) << size;
    }
  }
  task->cancel(1001, {});
  session_->invalidateAndCancel();
  EventLoop::runUntilIdle();
}

// Binary messages of every length form come back whole from a server that echoes them: the
// client reads ahead and takes each data frame once all of it has arrived, over as many reads
// as it spans, and a frame just above the receive limit still fails the receive.
TEST_F(WebSocketTest, EchoedDataOfEveryFrameLengthComesBackWhole) {
  server_.upgrade("/big-echo",
                  [](std::shared_ptr<AcceptedStream> accepted) -> asio::awaitable<void> {
                    ServerWebSocket ws(std::move(accepted));
                    ws.setMaximumMessageSize(1 << 20);
                    if (co_await ws.accept()) co_return;
                    for (;;) {
                      std::vector<std::uint8_t> message;
                      if (co_await ws.read(message)) co_return;
                      if (co_await ws.write(message)) co_return;
                    }
                  });
  auto delegate = std::make_shared<Recorder>();
  auto task = open(true, delegate, "/big-echo");
  constexpr std::size_t limit = 300000;
  task->setMaximumMessageSize(limit);
  for (const std::size_t size : {std::size_t{1}, std::size_t{125}, std::size_t{126},
                                 std::size_t{65535}, std::size_t{65536}, std::size_t{70000},
                                 limit}) {
    WebSocketMessage m;
    m.type = WebSocketMessage::Type::data;
    m.bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) m.bytes[i] = static_cast<std::uint8_t>(i * 7 + size);
    const auto sent = m.bytes;
    task->send(std::move(m), [](std::optional<Error> error) { EXPECT_FALSE(error); });
    auto result = receiveOne(*task);
    ASSERT_TRUE(std::holds_alternative<WebSocketMessage>(result)) << size;
    EXPECT_EQ(std::get<WebSocketMessage>(result).type, WebSocketMessage::Type::data) << size;
    EXPECT_TRUE(std::get<WebSocketMessage>(result).bytes == sent) << size;
  }
  WebSocketMessage over;
  over.type = WebSocketMessage::Type::data;
  over.bytes.assign(limit + 1, 1);
  task->send(std::move(over), [](std::optional<Error>) {});
  auto result = receiveOne(*task);
  ASSERT_TRUE(std::holds_alternative<Error>(result));
  EXPECT_EQ(std::get<Error>(result).code(), url_error::dataLengthExceedsMaximum);
  session_->invalidateAndCancel();
  EventLoop::runUntilIdle();
}

}  // namespace
}  // namespace tamrel
