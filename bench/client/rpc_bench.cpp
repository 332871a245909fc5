// A private RPC round trip on loopback against the service double over TLS, with request and
// reply bodies of 1 KiB and 1 MiB. Next to the wall time it reports the time spent in the client
// itself: everything of the round trip except the awaits of the URL session (which cover the
// network, TLS and the double's own work, all on the same loop). That is the envelope, framing,
// sealing, opening, inflating, JSON and the keychain reads of the connection checks.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "bench/timed_session.hpp"
#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/model/coding.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/direct_demo/test_device.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * 1024;

using bench::TimedSession;

// One service double (on a loop and thread of its own, so that its work never runs on the
// client's loop and counts as client time), one enrolled device and one transport.
struct Setup {
  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    directory = pattern;
    configureKeychain({directory / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
    service = std::make_unique<ServiceDouble>(serviceLoop, ca);
    // Echo the request body; replies above the threshold go out compressed.
    service->setRuntime([](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, std::move(request.body)};
    });

    TestDevice device = TestDevice::make("bench");
    record = device.record;
    storeConnection(record);
    service->addDevice(device.registration());

    URLSessionConfiguration configuration = DirectWorkspaceTransport::sessionConfiguration();
    configuration.connectTo = {{std::string(built_in::serviceHost), 443, service->port()}};
    configuration.additionalTrustedCertificatesPEM = ca.certificatePEM();
    session = std::make_shared<TimedSession>(
        std::make_shared<CurlURLSession>(EventLoop::context(), configuration));
    transport = std::make_unique<DirectWorkspaceTransport>(session);
    serviceThread = std::thread([this] { serviceLoop.run(); });
    runUntilComplete(transport->ensureEnrollment(record));
  }
  ~Setup() {
    transport.reset();
    session.reset();
    boost::asio::post(serviceLoop, [this] { service.reset(); });
    work.reset();
    serviceThread.join();
    EventLoop::runUntilIdle();
    configureKeychain({});
    std::filesystem::remove_all(directory);
  }

  std::filesystem::path directory;
  boost::asio::io_context serviceLoop;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      serviceLoop.get_executor()};
  std::thread serviceThread;
  TestCertificateAuthority ca;
  std::unique_ptr<ServiceDouble> service;
  EncryptedCredentials record;
  std::shared_ptr<TimedSession> session;
  std::unique_ptr<DirectWorkspaceTransport> transport;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// A JSON-like body of `size` bytes, compressible as workspace replies are.
Bytes bodyOf(std::size_t size) {
  std::string text = "[";
  for (int i = 0; text.size() < size; ++i)
    text += R"({"id":")" + std::to_string(i * 7919) + R"(","title":"Item )" + std::to_string(i) + R"("},)";
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

void BM_RPCRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  Bytes body = bodyOf(static_cast<std::size_t>(state.range(0)));
  std::string path(DirectWorkspaceTransport::prefix);
  path += "workspace";
  Clock::duration total{}, waited{};
  for (auto _ : state) {
    auto before = s.session->waited;
    auto start = Clock::now();
    auto [reply, response] = runUntilComplete(
        s.transport->rpcRequest(path, "POST", body, {}, s.record, 90, false));
    total += Clock::now() - start;
    waited += s.session->waited - before;
    if (response.statusCode != 200 || reply.size() != body.size()) state.SkipWithError("bad reply");
  }
  double clientSeconds = std::chrono::duration<double>(total - waited).count();
  state.counters["client_us"] =
      benchmark::Counter(clientSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["client_pct"] =
      100.0 * clientSeconds / std::chrono::duration<double>(total).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size() * 2));
}

// One connection check (a keychain read and decode of the record): an RPC makes seven.
void BM_ConnectionCheck(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) ensureConnectionUnchanged(s.record);
}

BENCHMARK(BM_ConnectionCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RPCRoundTrip)->Arg(kib)->Arg(mib)->Unit(benchmark::kMicrosecond)->UseRealTime();

double clientShare = 0;

void summarize(bench::SummaryReporter& r) {
  for (std::size_t size : {kib, mib}) {
    char run[64];
    std::snprintf(run, sizeof run, "BM_RPCRoundTrip/%zu/real_time", size);
    double wall = r.seconds(run);
    if (wall <= 0) continue;
    r.print("  %s round trip: %.1f us wall\n", size == kib ? "1 KiB" : "1 MiB", wall * 1e6);
  }
  double check = r.seconds("BM_ConnectionCheck");
  if (check > 0) r.print("  connection check: %.1f us each, seven per RPC\n", check * 1e6);
  r.print("  client work is the client_us counter (share: client_pct; goal for 1 KiB: < 10%%)\n");
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) { return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize); }
