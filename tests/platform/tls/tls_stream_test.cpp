// The type-erased TLS stream over a real loopback connection: the bytes of buffer sequences,
// records that arrived together, the host-name check, the closing handshake a WebSocket ends with
// (also beside a waiting read), and what a connection cut without it and a write to a closed
// connection give.

#include "platform/tls/tls_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "testing/tls_server/loop_runner.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr const char* serverName = "tls.tamrel.test";

class TLSStreamTest : public ::testing::Test {
 protected:
  TLSStreamTest() {
    const auto certificate = ca.issue({serverName});
    serverContext.use_certificate_chain(asio::buffer(certificate.certificatePEM));
    serverContext.use_private_key(asio::buffer(certificate.privateKeyPEM), asio::ssl::context::pem);
    clientContext.add_certificate_authority(asio::buffer(ca.certificatePEM()));
    clientContext.set_verify_mode(asio::ssl::verify_peer);
    // A stream takes the context's verification settings when it is made.
    client = std::make_unique<TLSStream>(loop, clientContext);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
  }

  // Connects the client to the server; both handshakes run, and their errors are returned.
  std::pair<error_code, error_code> connect(const std::string& checkedName) {
    return runUntilDone(loop, [&]() -> asio::awaitable<std::pair<error_code, error_code>> {
      auto [cec] = co_await client->next_layer().async_connect(
          acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(cec) << cec.message();
      auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(aec) << aec.message();
      server = std::make_unique<TLSStream>(std::move(socket), serverContext);
      client->set_verify_callback(asio::ssl::host_name_verification(checkedName));
      std::pair<error_code, error_code> errors;
      co_await (client->async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, errors.first)) &&
                server->async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, errors.second)));
      co_return errors;
    }());
  }

  asio::io_context loop;
  TestCertificateAuthority ca;
  asio::ssl::context serverContext{asio::ssl::context::tls_server};
  asio::ssl::context clientContext{asio::ssl::context::tls_client};
  tcp::acceptor acceptor{loop};
  std::unique_ptr<TLSStream> client;
  std::unique_ptr<TLSStream> server;
};

TEST_F(TLSStreamTest, CarriesEveryPieceOfABufferSequenceAndReadsPastEmptyBuffers) {
  ASSERT_EQ(connect(serverName), (std::pair<error_code, error_code>{}));
  const std::string head = "he", none, middle = "llo, ", tail(20000, 'x');
  const std::array<asio::const_buffer, 4> pieces{asio::buffer(head), asio::buffer(none),
                                                 asio::buffer(middle), asio::buffer(tail)};
  const std::string expected = head + middle + tail;

  std::string received;
  runUntilDone(
      loop,
      [&]() -> asio::awaitable<void> {
        auto [wec, written] =
            co_await asio::async_write(*client, pieces, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(wec) << wec.message();
        EXPECT_EQ(written, expected.size());
      }() && [&]() -> asio::awaitable<void> {
        std::array<char, 4096> chunk{};
        while (received.size() < expected.size()) {
          // An empty first buffer is skipped, as the TLS layer does: a read still reads.
          const std::array<asio::mutable_buffer, 2> buffers{asio::mutable_buffer(),
                                                            asio::buffer(chunk)};
          auto [rec, n] =
              co_await server->async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
          if (rec || n == 0) {
            ADD_FAILURE() << "read ended early: " << rec.message() << ", " << n << " bytes";
            co_return;
          }
          received.append(chunk.data(), n);
        }
      }());
  EXPECT_EQ(received, expected);
}

// Records that one receive brought together. Each read takes one whole record into a buffer of
// its size, so nothing of it is left over, and the records after it lie either in the session or
// among the bytes received that the session has not taken yet. Each must be read without waiting
// for the socket: the server sends nothing more, and keeps the connection open.
struct TogetherCase {
  const char* name;
  std::vector<std::size_t> sizes;  // of the messages, one record each
};

void PrintTo(const TogetherCase& c, std::ostream* out) {
  *out << c.name;
}

class TLSStreamTogetherTest : public TLSStreamTest,
                              public ::testing::WithParamInterface<TogetherCase> {
 protected:
  // What the server's session has written to its socket so far, in bytes.
  std::uint64_t sentByServer() {
    return BIO_number_written(SSL_get_wbio(server->native_handle()));
  }

  // One read into `buffer`, or nothing when none ended within the limit (the read is cancelled).
  static asio::awaitable<std::optional<std::pair<error_code, std::size_t>>> readWithin(
      TLSStream& stream, asio::mutable_buffer buffer) {
    asio::steady_timer limit(co_await asio::this_coro::executor, readLimit);
    auto first = co_await (stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(first);
    co_return std::pair(ec, n);
  }

  // Many times what a read of bytes already received takes, even on a loaded machine.
  static constexpr std::chrono::seconds readLimit{5};
};

TEST_P(TLSStreamTogetherTest, ReadsEachRecordWithoutWaitingForMoreFromTheSocket) {
  ASSERT_EQ(connect(serverName), (std::pair<error_code, error_code>{}));
  std::vector<std::string> messages;
  for (std::size_t size : GetParam().sizes) {
    messages.emplace_back(size, static_cast<char>('a' + messages.size()));
  }

  runUntilDone(loop, [&]() -> asio::awaitable<void> {
    // A first message takes the session tickets that came ahead of it out of the socket, which
    // is then empty.
    const std::string ready = "ready";
    co_await asio::async_write(*server, asio::buffer(ready), asio::use_awaitable);
    std::string readyRead(ready.size(), '\0');
    co_await asio::async_read(*client, asio::buffer(readyRead), asio::use_awaitable);
    EXPECT_EQ(readyRead, ready);

    const std::uint64_t before = sentByServer();
    for (const std::string& message : messages) {
      co_await asio::async_write(*server, asio::buffer(message), asio::use_awaitable);
    }
    const std::uint64_t sent = sentByServer() - before;
    // Every record is in the client's socket before it reads, so that one receive brings them.
    asio::steady_timer pause(loop);
    const auto giveUp = std::chrono::steady_clock::now() + readLimit;
    error_code ec;
    while (client->next_layer().available(ec) < sent && !ec) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the records did not reach the client's socket";
        co_return;
      }
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (ec) {
      ADD_FAILURE() << ec.message();
      co_return;
    }

    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string into(messages[i].size(), '\0');
      auto read = co_await readWithin(*client, asio::buffer(into));
      if (!read) {
        ADD_FAILURE() << "message " << i + 1 << " of " << messages.size()
                      << " had been received but was not read within " << readLimit.count()
                      << " s";
        co_return;
      }
      EXPECT_FALSE(read->first) << read->first.message();
      EXPECT_EQ(read->second, into.size());
      EXPECT_EQ(into, messages[i]) << "message " << i + 1;
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Records, TLSStreamTogetherTest,
    ::testing::Values(
        // Small records: the session takes all that came at once and holds the later ones.
        TogetherCase{"SmallOnes", {5, 40, 300}},
        // All three fit one receive (17 KB), but the session reads ahead only a little more
        // than one record of the largest size: it holds the start of the second record, takes
        // just the rest of it from what was received, and the third stays there. (A session
        // that read further would still pass here, without reaching that state.)
        TogetherCase{"AFullOneThenSmallOnes", {16 * 1024, 700, 100}}),
    [](const ::testing::TestParamInfo<TogetherCase>& info) { return info.param.name; });

TEST_F(TLSStreamTest, RefusesAServerCertificateForAnotherName) {
  const auto [clientError, serverError] = connect("other.tamrel.test");
  EXPECT_TRUE(clientError);
  EXPECT_NE(SSL_get_verify_result(client->native_handle()), X509_V_OK);
}

TEST_F(TLSStreamTest, TeardownSendsTheTLSCloseBeforeEndingTheConnection) {
  ASSERT_EQ(connect(serverName), (std::pair<error_code, error_code>{}));
  error_code serverRead;
  runUntilDone(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await async_teardown(boost::beast::role_type::client, *client,
                                asio::as_tuple(asio::use_awaitable));
      }() && [&]() -> asio::awaitable<void> {
        std::array<char, 16> chunk{};
        std::tie(serverRead, std::ignore) = co_await server->async_read_some(
            asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        co_await async_teardown(boost::beast::role_type::server, *server,
                                asio::as_tuple(asio::use_awaitable));
      }());
  // The peer's close_notify reads as the end of the stream; a connection cut without it reads
  // as truncated.
  EXPECT_EQ(serverRead, asio::error::eof) << serverRead.message();
  EXPECT_FALSE(client->next_layer().is_open());
}

TEST_F(TLSStreamTest, AShutdownBesideAWaitingReadEndsBothOnThePeersClose) {
  ASSERT_EQ(connect(serverName), (std::pair<error_code, error_code>{}));
  error_code clientRead, clientShutdown, serverRead, serverShutdown;
  runUntilDone(
      loop,
      [&]() -> asio::awaitable<void> {
        std::array<char, 16> chunk{};
        std::tie(clientRead, std::ignore) = co_await client->async_read_some(
            asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      }() && [&]() -> asio::awaitable<void> {
        // Both the read and the shutdown wait for the server's answer.
        std::tie(clientShutdown) =
            co_await client->async_shutdown(asio::as_tuple(asio::use_awaitable));
      }() && [&]() -> asio::awaitable<void> {
        std::array<char, 16> chunk{};
        std::tie(serverRead, std::ignore) = co_await server->async_read_some(
            asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        std::tie(serverShutdown) =
            co_await server->async_shutdown(asio::as_tuple(asio::use_awaitable));
      }());
  EXPECT_EQ(serverRead, asio::error::eof) << serverRead.message();
  EXPECT_EQ(clientRead, asio::error::eof) << clientRead.message();
  EXPECT_FALSE(clientShutdown) << clientShutdown.message();
  EXPECT_FALSE(serverShutdown) << serverShutdown.message();
}

TEST_F(TLSStreamTest, AConnectionCutWithoutTheTLSCloseReadsAsTruncated) {
  ASSERT_EQ(connect(serverName), (std::pair<error_code, error_code>{}));
  const std::string last = "last words";
  std::string received;
  error_code serverRead;
  runUntilDone(loop, [&]() -> asio::awaitable<void> {
    auto [wec, written] =
        co_await asio::async_write(*client, asio::buffer(last), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(wec) << wec.message();
    // The TCP connection ends (a close could answer the server's unread session tickets with
    // a reset instead).
    client->next_layer().shutdown(tcp::socket::shutdown_send);
    // What was sent before the end still arrives; then the end shows as a cut.
    for (;;) {
      std::array<char, 64> chunk{};
      auto [rec, n] = co_await server->async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
      received.append(chunk.data(), n);
      if (rec) {
        serverRead = rec;
        break;
      }
    }
  }());
  EXPECT_EQ(received, last);
  EXPECT_EQ(serverRead, asio::ssl::error::stream_truncated) << serverRead.message();
}

TEST_F(TLSStreamTest, AWriteToAClosedConnectionFailsWithoutEndingTheProcess) {
  ASSERT_EQ(connect(serverName), (std::pair<error_code, error_code>{}));
  server->next_layer().close();
  // The first writes may still be taken by the system; once the peer has answered with a reset,
  // a write fails (with SIGPIPE raised, the test program would end here).
  error_code failed;
  runUntilDone(loop, [&]() -> asio::awaitable<void> {
    const std::string piece(1024, 'x');
    for (int i = 0; i < 1000 && !failed; ++i) {
      std::tie(failed, std::ignore) = co_await asio::async_write(
          *client, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    }
  }());
  EXPECT_TRUE(failed == asio::error::broken_pipe || failed == asio::error::connection_reset)
      << failed.message();
}

}  // namespace
}  // namespace tamrel
