// Small GETs over one kept-alive TLS connection to the test server: the URL session (curl multi
// on the event loop, a coroutine per request) next to a curl easy handle used directly. The
// server runs on a thread of its own so that both clients face the same server.

#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/net/curl_url_session.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamrel;

// The test server on its own loop and thread, shared by every benchmark of the run.
struct Server {
  Server() : server(loop, ca, {"relay.tamrel.test"}), work(loop.get_executor()) {
    server.route("GET", "/small", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, std::string(64, 's'));
    });
    thread = std::thread([this] { loop.run(); });
  }
  ~Server() {
    work.reset();
    asio::post(loop, [this] {
      server.stop();
      loop.stop();
    });
    thread.join();
  }

  asio::io_context loop;
  TestCertificateAuthority ca;
  TLSTestServer server;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

Server& server() {
  static Server s;
  return s;
}

void URLSessionSmallGET(benchmark::State& state) {
  auto& s = server();
  asio::io_context loop(1);  // one thread, as the process's event loop
  URLSessionConfiguration config;
  config.connectTo = {{"relay.tamrel.test", 443, s.server.port()}};
  config.additionalTrustedCertificatesPEM = s.ca.certificatePEM();
  CurlURLSession session(loop, config);
  URLRequest request(*URL::parse("https://relay.tamrel.test/small"));

  auto one = [&] {
    bool done = false;
    asio::co_spawn(loop, session.data(request),
                   [&](std::exception_ptr e, std::pair<Bytes, HTTPResponse> reply) {
                     if (e || reply.first.size() != 64) state.SkipWithError("request failed");
                     done = true;
                   });
    // The loop stops by itself whenever it runs out of work (between requests).
    loop.restart();
    while (!done && loop.run_one() > 0) {
    }
    if (!done) state.SkipWithError("the loop ran dry");
  };
  one();  // connect before timing
  auto before = s.server.connectionsAccepted();
  for (auto _ : state) one();
  if (s.server.connectionsAccepted() != before) state.SkipWithError("the connection was not kept");
  state.counters["requests/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

size_t collect(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

void CurlEasySmallGET(benchmark::State& state) {
  auto& s = server();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::string connectTo = "relay.tamrel.test:443:127.0.0.1:" + std::to_string(s.server.port());
  curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
  curl_blob ca{const_cast<char*>(s.ca.certificatePEM().data()), s.ca.certificatePEM().size(),
               CURL_BLOB_COPY};
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, "https://relay.tamrel.test/small");
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

  auto one = [&] {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != 64)
      state.SkipWithError("request failed");
  };
  one();
  auto before = s.server.connectionsAccepted();
  for (auto _ : state) one();
  if (s.server.connectionsAccepted() != before) state.SkipWithError("the connection was not kept");
  state.counters["requests/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect);
}

BENCHMARK(URLSessionSmallGET)->UseRealTime()->MinTime(2.0);
BENCHMARK(CurlEasySmallGET)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
