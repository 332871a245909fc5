// Small GETs over one kept-alive TLS connection to the test server: the URL session (curl multi
// on the event loop, awaited by a task, one request after another) next to a curl easy handle
// used directly, one perform after another. The server runs on a thread of its own so that both
// clients face the same server; CPU time is the client thread's alone.
//
// Goal: the session's throughput at least 0.95 of the easy handle's, and its CPU time per request
// at most 1.1 times the easy handle's. On a shared machine the load changes from second to second,
// so the ratios come from SmallGETSideBySide: rounds of a batch of requests by each client in turn,
// four rounds in the orders of a balanced Latin square giving a ratio, the median ratio counting.
// Two floors run in the same rounds: curl's multi interface on a loop with nothing else, and the
// same awaited from a task as an Asio operation (what any API of tasks over curl on the loop pays).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/summary_reporter.hpp"
#include "bench/thread_cpu.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/tls_server/tls_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamrel;

constexpr std::size_t bodySize = 64;
constexpr char address[] = "https://relay.tamrel.test/small";

// The test server on its own loop and thread, shared by every benchmark of the run.
struct Server {
  Server() : server(loop, ca, {"relay.tamrel.test"}), work(loop.get_executor()) {
    server.route("GET", "/small", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, std::string(bodySize, 's'));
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

// The URL session on a loop of its own (one thread, as the process's event loop).
struct SessionClient {
  explicit SessionClient(Server& s) : session(loop, configuration(s)) {}

  static URLSessionConfiguration configuration(Server& s) {
    URLSessionConfiguration config;
    config.connectTo = {{"relay.tamrel.test", 443, s.server.port()}};
    config.additionalTrustedCertificatesPEM = s.ca.certificatePEM();
    return config;
  }

  // Makes `count` requests one after another in one task; false when one failed.
  bool run(benchmark::State& state, std::size_t count) {
    bool ok = true;
    auto requests = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count && ok; ++i) {
        auto [body, response] = co_await session.data(request);
        ok = answered(body, response);
      }
    };
    runTask(requests());
    if (!ok) state.SkipWithError("a session request failed");
    return ok;
  }

  // The same with the loop of the benchmark: each iteration one request.
  void iterate(benchmark::State& state) {
    auto requests = [&]() -> asio::awaitable<void> {
      for (auto _ : state) {
        auto [body, response] = co_await session.data(request);
        if (!answered(body, response)) state.SkipWithError("a session request failed");
      }
    };
    runTask(requests());
  }

  static bool answered(const Bytes& body, const HTTPResponse& response) {
    return response.statusCode == 200 && body.size() == bodySize;
  }

  void runTask(asio::awaitable<void> task) {
    asio::co_spawn(loop, std::move(task), [this](std::exception_ptr e) {
      failed = failed || e;
      loop.stop();
    });
    loop.restart();
    loop.run();
  }

  asio::io_context loop{1};
  CurlURLSession session;
  const URLRequest request{*URL::parse(address)};
  bool failed = false;
};

// Makes `count` requests one after another with a client whose one() makes a request and tells
// whether it succeeded; false when one failed.
template <typename Client>
bool runBatch(benchmark::State& state, Client& client, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!client.one()) {
      state.SkipWithError("a request failed");
      return false;
    }
  }
  return true;
}

size_t collect(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

// One curl easy handle, set up as a plain client would. It trusts what the session trusts: the
// system's roots (curl's default CA bundle) and the test CA added to the store. Trust matters to
// the figures: with the system's roots a connection's first answer after a pause costs about
// 170 us more CPU here (curl's multi interface on the loop: about 210 us against 30 us with the
// test CA alone), so a client trusting only the test CA would be no fair reference.
struct EasyClient {
  explicit EasyClient(Server& s)
      : easy(curl_easy_init()),
        testCA(readCertificate(s.ca.certificatePEM())),
        connectTo("relay.tamrel.test:443:127.0.0.1:" + std::to_string(s.server.port())),
        connect(curl_slist_append(nullptr, connectTo.c_str())) {
    curl_easy_setopt(easy, CURLOPT_URL, address);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &EasyClient::trustTestCA);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, testCA.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  }

  using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
  static Certificate readCertificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  }
  static CURLcode trustTestCA(CURL*, void* context, void* certificate) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context)),
                        static_cast<X509*>(certificate));
    return CURLE_OK;
  }

  ~EasyClient() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(connect);
  }

  bool one() {
    body.clear();
    return curl_easy_perform(easy) == CURLE_OK && body.size() == bodySize;
  }

  bool run(benchmark::State& state, std::size_t count) { return runBatch(state, *this, count); }

  CURL* easy;
  Certificate testCA;
  std::string connectTo;
  curl_slist* connect;
  std::string body;
};

// The floor of any client that waits on the event loop: curl's multi socket interface on the
// loop's reactor with nothing else (one easy handle, a plain callback per answer, no task, no
// time-outs, no header parsing). Whatever a client on the loop adds to an easy handle, this pays.
struct MultiOnLoopClient {
  explicit MultiOnLoopClient(Server& s) : easy(s), multi(curl_multi_init()), timer(loop) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &MultiOnLoopClient::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &MultiOnLoopClient::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_easy_setopt(easy.easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiOnLoopClient::onClose);
    curl_easy_setopt(easy.easy, CURLOPT_CLOSESOCKETDATA, this);
  }
  ~MultiOnLoopClient() {
    curl_multi_remove_handle(multi, easy.easy);
    curl_multi_cleanup(multi);  // closes the connection through onClose
    for (auto& [fd, s] : sockets) s->descriptor.release();
  }

  struct Socket {
    Socket(asio::io_context& loop, curl_socket_t fd) : descriptor(loop, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool waiting[2] = {false, false};
  };

  bool one() {
    start();
    loop.restart();  // the loop stops by itself whenever it runs out of work
    while (!done && loop.run_one() > 0) {
    }
    return end();
  }

  // Hands the request to curl; `done` is set (and onDone called) when it has ended.
  void start() {
    easy.body.clear();
    done = false;
    curl_multi_add_handle(multi, easy.easy);
    if (kick) act(CURL_SOCKET_TIMEOUT, 0);
  }
  // Takes the ended request out of curl; whether it succeeded.
  bool end() {
    curl_multi_remove_handle(multi, easy.easy);
    return result == CURLE_OK && easy.body.size() == bodySize;
  }

  bool run(benchmark::State& state, std::size_t count) { return runBatch(state, *this, count); }

  void act(curl_socket_t fd, int event) {
    kick = false;
    int running = 0;
    curl_multi_socket_action(multi, fd, event, &running);
    while (std::exchange(kick, false)) curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      result = m->data.result;
      done = true;
      if (onDone) onDone();
    }
  }

  void wait(const std::shared_ptr<Socket>& s, curl_socket_t fd, int direction) {
    if (!(s->wanted & (direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT)) || s->waiting[direction])
      return;
    s->waiting[direction] = true;
    s->descriptor.async_wait(
        direction == 0 ? asio::posix::descriptor_base::wait_read
                       : asio::posix::descriptor_base::wait_write,
        [this, s, fd, direction](boost::system::error_code ec) {
          s->waiting[direction] = false;
          if (ec || !(s->wanted & (direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT))) return;
          act(fd, direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          wait(s, fd, direction);
        });
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto& self = *static_cast<MultiOnLoopClient*>(userp);
    auto it = self.sockets.find(fd);
    if (it == self.sockets.end())
      it = self.sockets.emplace(fd, std::make_shared<Socket>(self.loop, fd)).first;
    it->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
    self.wait(it->second, fd, 0);
    self.wait(it->second, fd, 1);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* userp) {
    auto& self = *static_cast<MultiOnLoopClient*>(userp);
    if (ms < 0) return 0;
    if (ms == 0) {
      self.kick = true;
      return 0;
    }
    self.timer.expires_after(std::chrono::milliseconds(ms));
    self.timer.async_wait([&self](boost::system::error_code ec) {
      if (!ec) self.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int onClose(void* userp, curl_socket_t fd) {
    auto& self = *static_cast<MultiOnLoopClient*>(userp);
    if (auto it = self.sockets.find(fd); it != self.sockets.end()) {
      it->second->descriptor.release();
      self.sockets.erase(it);
    }
    return ::close(fd);
  }

  EasyClient easy;
  asio::io_context loop{1};
  CURLM* multi;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  bool kick = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::function<void()> onDone;
};

// The floor of a client with an API of tasks, as this system's: the same, each request awaited by
// a task as an Asio operation (async_initiate with use_awaitable, the handler kept type-erased and
// called once curl has returned). Whatever such an API adds to an easy handle, this pays.
struct AwaitedMultiOnLoopClient {
  explicit AwaitedMultiOnLoopClient(Server& s) : multi(s) {
    multi.onDone = [this] {
      if (!waiter) return;
      Waiter handler(std::move(*waiter));
      waiter.reset();
      if (initiating) {
        asio::post(multi.loop, [h = std::move(handler), r = multi.result]() mutable {
          std::move(h)(r);
        });
      } else {
        std::move(handler)(multi.result);
      }
    };
  }

  asio::awaitable<CURLcode> request() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
        [this](auto handler) {
          waiter.emplace(std::move(handler));
          initiating = true;
          multi.start();
          initiating = false;
        },
        asio::use_awaitable);
  }

  bool one() { return run(1); }

  bool run(std::size_t count) {
    bool ok = true;
    auto requests = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count && ok; ++i) {
        co_await request();
        ok = multi.end();
      }
    };
    asio::co_spawn(multi.loop, requests(), [&](std::exception_ptr e) {
      ok = ok && !e;
      multi.loop.stop();
    });
    multi.loop.restart();
    multi.loop.run();
    return ok;
  }

  bool run(benchmark::State& state, std::size_t count) {
    if (run(count)) return true;
    state.SkipWithError("an awaited multi-handle request failed");
    return false;
  }

  using Waiter = asio::any_completion_handler<void(CURLcode)>;
  MultiOnLoopClient multi;
  std::optional<Waiter> waiter;
  bool initiating = false;
};

void keptOneConnection(benchmark::State& state, std::size_t before) {
  if (server().server.connectionsAccepted() != before)
    state.SkipWithError("the connection was not kept");
}

void URLSessionSmallGET(benchmark::State& state) {
  SessionClient client(server());
  if (!client.run(state, 1)) return;  // connect before timing
  const auto before = server().server.connectionsAccepted();
  client.iterate(state);
  keptOneConnection(state, before);
  state.counters["requests/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void CurlEasySmallGET(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  EasyClient client(server());
  if (!client.run(state, 1)) return;
  const auto before = server().server.connectionsAccepted();
  for (auto _ : state)
    if (!client.one()) state.SkipWithError("an easy-handle request failed");
  keptOneConnection(state, before);
  state.counters["requests/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

struct Clock {
  double wall = 0;
  double cpu = 0;

  static Clock now() {
    timespec w{};
    clock_gettime(CLOCK_MONOTONIC, &w);
    return {w.tv_sec + w.tv_nsec * 1e-9, tamrel::bench::threadCPUSeconds()};
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each iteration four rounds; in each round a batch of requests by each client in turn. What runs
// right after another client pays for the turn (measured here: the client that always followed the
// easy handle used several percent more CPU a request than the same client elsewhere in the
// round), so the four rounds take the orders of a balanced Latin square: each client runs once in
// each place and once right after each other client. Each client's figures are its sums over the
// four rounds, against the easy handle's; the median iteration's ratios count.
void SmallGETSideBySide(benchmark::State& state) {
  constexpr std::size_t batch = 32;
  constexpr int orders[4][4] = {{0, 1, 3, 2}, {1, 2, 0, 3}, {2, 3, 1, 0}, {3, 0, 2, 1}};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  SessionClient session(server());
  EasyClient easy(server());
  MultiOnLoopClient floor(server());
  AwaitedMultiOnLoopClient awaited(server());
  if (!session.run(state, 1) || !easy.run(state, 1) || !floor.run(state, 1) ||
      !awaited.run(state, 1))
    return;
  const auto before = server().server.connectionsAccepted();
  // Per client (session, floor, awaited floor): each iteration's throughput and CPU against the
  // easy handle's in the same iteration.
  const std::function<bool()> clients[4] = {[&] { return session.run(state, batch); },
                                            [&] { return floor.run(state, batch); },
                                            [&] { return awaited.run(state, batch); },
                                            [&] { return easy.run(state, batch); }};
  std::vector<double> throughput[3], cpu[3];
  for (auto _ : state) {
    Clock took[4];
    for (const auto& order : orders) {
      for (const int i : order) {
        const Clock start = Clock::now();
        if (!clients[i]()) return;
        const Clock end = Clock::now();
        took[i].wall += end.wall - start.wall;
        took[i].cpu += end.cpu - start.cpu;
      }
    }
    for (int i = 0; i < 3; ++i) {
      throughput[i].push_back(took[3].wall / took[i].wall);
      cpu[i].push_back(took[i].cpu / took[3].cpu);
    }
  }
  keptOneConnection(state, before);
  const char* names[3] = {"", "floor_", "awaited_floor_"};
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string(names[i]) + "throughput_ratio"] = median(throughput[i]);
    state.counters[std::string(names[i]) + "cpu_ratio"] = median(cpu[i]);
  }
}

BENCHMARK(URLSessionSmallGET)->UseRealTime()->MinTime(2.0);
BENCHMARK(CurlEasySmallGET)->UseRealTime()->MinTime(2.0);
BENCHMARK(SmallGETSideBySide)->UseRealTime()->MinTime(4.0)->Unit(benchmark::kMillisecond);

// The goal rows, from the side-by-side rounds, with the floors measured in them; and each
// client's own figures (runs seconds apart: the load may differ between them).
void summarize(tamrel::bench::SummaryReporter& r) {
  using namespace tamrel::bench;
  for (const char* name : {"URLSessionSmallGET", "CurlEasySmallGET"}) {
    const std::string run = std::string(name) + "/min_time:2.000/real_time";
    if (r.seconds(run) > 0)
      r.print("  %s alone: %.1f us wall, %.1f us CPU a request\n", name, r.seconds(run) * 1e6,
              r.cpuSeconds(run) * 1e6);
  }
  const std::string run = "SmallGETSideBySide/min_time:4.000/real_time";
  if (r.seconds(run) <= 0) {
    r.print("  SmallGETSideBySide did not run\n");
    return;
  }
  auto figure = [&](const char* name) { return r.counter(run, name); };
  char floors[200];
  std::snprintf(floors, sizeof floors,
                "floors in the same rounds: curl multi on the loop %.2f, awaited from a task %.2f",
                figure("floor_throughput_ratio"), figure("awaited_floor_throughput_ratio"));
  r.row(rows::kUrlSessionRate, figure("throughput_ratio"), atLeast(0.95), floors);
  std::snprintf(floors, sizeof floors,
                "floors in the same rounds: curl multi on the loop %.2fx, awaited from a task %.2fx",
                figure("floor_cpu_ratio"), figure("awaited_floor_cpu_ratio"));
  r.row(rows::kUrlSessionCpu, figure("cpu_ratio"), atMost(1.10), floors);
}

}  // namespace

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, summarize);
}
