// A private RPC round trip on loopback against the service double over TLS, with request and
// reply bodies of 1 KiB and 1 MiB. Next to the wall time it reports the time spent in the client
// itself: everything of the round trip except the awaits of the URL session (which cover the
// network, TLS and the double's own work, all on the same loop). That is the envelope, framing,
// sealing, opening, inflating, JSON and the keychain reads of the connection checks.
//
// The client's CPU time per 1 KiB round trip (of the client's loop thread, where the URL
// session's transfers run too; the double runs in a process of its own) is set beside the floor
// of an RPC, measured in turn with it in the same iterations: the five X25519 agreements of its
// seal and open, and the RPC's own three HTTP exchanges (the posting, the poll that brings the
// answer, the acknowledgement) over the same session to the same double, with a posting sealed
// before the floor's time starts, each where the RPC makes it. The double does the same work for
// both, so the client waits as long on each: on this machine a client's CPU time for an exchange
// grows with the time it waits for the answer (by up to ~100 us an exchange between an answer at
// once and one after a few milliseconds), so a floor answered at once would be no floor; and
// work done between exchanges costs more than the same work done in a row, so the floor's
// agreements come where the RPC's do.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/client/loopback_service.hpp"
#include "bench/summary_reporter.hpp"
#include "core/client/app_cipher.hpp"
#include "core/client/built_in.hpp"
#include "core/client/direct_request_checks.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;
using Setup = bench::LoopbackService;
constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * 1024;

Setup& setup() {
  static Setup instance(Setup::Where::process);
  return instance;
}

// A JSON-like body of `size` bytes, compressible as workspace replies are.
Bytes bodyOf(std::size_t size) {
  std::string text = "[";
  for (int i = 0; text.size() < size; ++i)
    text += R"({"id":")" + std::to_string(i * 7919) + R"(","title":"Item )" + std::to_string(i) +
            R"("},)";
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
    auto [reply, response] =
        runUntilComplete(s.transport->rpcRequest(path, "POST", body, {}, s.record, 90, false));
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

// A 1 KiB round trip and its floor (see the top of the file), one after the other in each
// iteration, so that both meet the same load; the CPU time of each is its own counter.
void BM_RPCAgainstFloor(benchmark::State& state) {
  Setup& s = setup();
  Bytes body = bodyOf(kib);
  std::string path(DirectWorkspaceTransport::prefix);
  path += "workspace";
  auto roundTrip = [&] {
    return runUntilComplete(s.transport->rpcRequest(path, "POST", body, {}, s.record, 90, false));
  };
  // The sizes of the round trip's posting and answer.
  roundTrip();
  std::size_t posted = 0, answered = 0;
  for (const bench::TimedSession::Exchange& exchange : s.session->recent) {
    if (exchange.method == "POST") posted = exchange.sent;
    if (exchange.method == "GET") answered = exchange.received;
  }
  crypto::X25519PrivateKey ours = crypto::X25519PrivateKey::generate();
  crypto::X25519PublicKey theirs = crypto::X25519PrivateKey::generate().publicKey();
  const std::string token(*json::asString(loadRoutingState(s.record).at("token")));
  // The RPC's own exchanges, as the transport makes them, of a posting sealed beforehand.
  auto exchange = [&](std::string method, const std::string& rpcPath, std::optional<Bytes> sent,
                      std::string_view header, std::string_view value)
      -> boost::asio::awaitable<std::pair<std::size_t, int>> {
    URLRequest request(direct::serviceURL(built_in::serviceHost, rpcPath));
    request.httpMethod = std::move(method);
    request.timeoutInterval = direct::timeoutInterval(90);
    request.httpBody = std::move(sent);
    request.setValue("Bearer " + token, "Authorization");
    if (!header.empty()) request.setValue(std::string(value), std::string(header));
    auto [reply, response] = co_await s.session->data(std::move(request));
    co_return std::pair{reply.size(), response.statusCode};
  };

  // What else the round trip must do besides the floor: seal its frame and open the answer with
  // HPKE (key schedules and AES-GCM besides the agreements), and the keychain reads it is
  // prescribed (the connection checked before and after each of its three exchanges and once
  // more at the end, and the routing state read for the session token).
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Bytes frame(posted - (sizeof "TAMREL-PRIVATE-RPC1\n" - 1) - s.record.device.size() -
                        AppCipher::sealOverhead,
                    0x7b);
  Bytes sealedAnswer;
  {
    const Bytes info = AppCipher::info("response", s.record.device, id);
    auto sender = crypto::hpke::Sender::auth(
        AppCipher::suite(), crypto::X25519PublicKey::fromRaw(*base64Decode(s.device.publicKey)), info,
        crypto::X25519PrivateKey::fromRaw(*base64Decode(serviceDoublePrivateKey)));
    sealedAnswer = sender.encapsulatedKey();
    Bytes ciphertext = sender.seal(Bytes(answered - AppCipher::sealOverhead, 0x7b), info);
    sealedAnswer.insert(sealedAnswer.end(), ciphertext.begin(), ciphertext.end());
  }

  double rpcCPU = 0, agreements = 0, exchanges = 0, hpke = 0, reads = 0;
  for (auto _ : state) {
    // Sealed before the time of either starts: the floor's posting is not the floor's work.
    auto posting = DirectWorkspaceTransport::sealedPosting(path, "POST", body, {}, s.record,
                                                           false, "");
    double t0 = bench::threadCPUSeconds();
    auto [reply, response] = roundTrip();
    double t1 = bench::threadCPUSeconds();
    // The floor in the RPC's order: the seal's three agreements (its ephemeral key among them),
    // the posting and the poll, the open's two agreements, the acknowledgement.
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(ours.sharedSecret(theirs));
    double t2 = bench::threadCPUSeconds();
    const auto [ignored, postStatus] = runUntilComplete(
        exchange("POST", posting.path, std::move(posting.body), "Content-Type",
                 "application/octet-stream"));
    const auto [polled, pollStatus] =
        runUntilComplete(exchange("GET", posting.path, std::nullopt, "X-Tamrel-Wait", "25"));
    double t3 = bench::threadCPUSeconds();
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(ours.sharedSecret(theirs));
    double t4 = bench::threadCPUSeconds();
    runUntilComplete(exchange("DELETE", posting.path, std::nullopt, "", ""));
    double t5 = bench::threadCPUSeconds();
    benchmark::DoNotOptimize(AppCipher::seal(frame, id, s.record));
    benchmark::DoNotOptimize(AppCipher::open(sealedAnswer, id, s.record));
    double t6 = bench::threadCPUSeconds();
    for (int i = 0; i < 7; ++i) ensureConnectionUnchanged(s.record);
    benchmark::DoNotOptimize(loadRoutingState(s.record));
    double t7 = bench::threadCPUSeconds();
    rpcCPU += t1 - t0;
    agreements += (t2 - t1) + (t4 - t3);
    exchanges += (t3 - t2) + (t5 - t4);
    hpke += t6 - t5;
    reads += t7 - t6;
    if (response.statusCode != 200 || reply.size() != body.size() || postStatus != 202 || pollStatus != 200 ||
        polled != answered)
      state.SkipWithError("bad reply");
  }
  auto perIteration = [](double seconds) {
    return benchmark::Counter(seconds * 1e6, benchmark::Counter::kAvgIterations);
  };
  state.counters["rpc_cpu_us"] = perIteration(rpcCPU);
  state.counters["floor_cpu_us"] = perIteration(agreements + exchanges);
  state.counters["full_floor_cpu_us"] = perIteration(hpke + exchanges + reads);
  state.counters["posting"] = static_cast<double>(posted);
  state.counters["answer"] = static_cast<double>(answered);
}

// One connection check (a keychain read and decode of the record): an RPC makes seven.
void BM_ConnectionCheck(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) ensureConnectionUnchanged(s.record);
}

BENCHMARK(BM_ConnectionCheck)->Unit(benchmark::kMicrosecond);
// The ratio is of medians: CPU time on a loaded machine varies from run to run.
constexpr int repetitions = 5;
BENCHMARK(BM_RPCRoundTrip)->Arg(kib)->Arg(mib)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RPCAgainstFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->Repetitions(repetitions)->DisplayAggregatesOnly();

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
  const std::string paired = "BM_RPCAgainstFloor/real_time";
  double rpc = r.counter(paired, "rpc_cpu_us"), floor = r.counter(paired, "floor_cpu_us");
  if (rpc > 0 && floor > 0) {
    char note[128];
    std::snprintf(note, sizeof note, "%.0f us vs %.0f us of CPU (posting %.0f bytes, answer %.0f)",
                  rpc, floor, r.counter(paired, "posting"), r.counter(paired, "answer"));
    double full = r.counter(paired, "full_floor_cpu_us");
    r.print("  with what the round trip is also prescribed (HPKE seal and open of its sizes, the "
            "keychain reads) the floor is %.0f us: the round trip is %.2fx of it\n",
            full, rpc / full);
    r.row(bench::rows::kPrivateRpcCpu, rpc / floor, bench::atMost(1.3), note);
  }
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
