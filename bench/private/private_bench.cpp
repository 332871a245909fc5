// The largest saved file (33,488,892 bytes, eight chunks) read through privateResponse from the
// service double over TLS on loopback, next to the floor of that work: one HPKE open of the same
// bytes sealed as a single message, and the SHA-256 of the result. Next to the wall time of the
// read it reports the client's own time: everything except the awaits of the URL session (which
// cover the network, TLS and the double, which runs on a thread of its own).

#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include "bench/client/loopback_service.hpp"
#include "bench/summary_reporter.hpp"
#include "core/client/app_cipher.hpp"
#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/private/private_views.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/direct_demo/test_device.hpp"
#include "testing/service_double/private_view_store.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel {
namespace {

using Clock = std::chrono::steady_clock;

Bytes fileOf(std::size_t size) {
  Bytes file(size);
  std::uint32_t x = 2463534242u;
  for (auto& byte : file) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return file;
}

// The loopback service with this device's largest saved file stored, and the same bytes sealed
// once as one message (the floor).
struct Setup : bench::LoopbackService {
  Setup() : file(fileOf(maximumSavedFile)) {
    StoredView manifest;
    manifest.path = "files/large.bin";
    manifest.headers = {{"Content-Type", "application/octet-stream"}};
    // The double runs on its own thread by now: store the file there.
    std::promise<void> stored;
    boost::asio::post(serviceLoop, [&] {
      service->privateViews().putFile(device.registration(), manifest, file);
      stored.set_value();
    });
    stored.get_future().wait();

    // The floor: the same bytes as one sealed message for this device.
    const Bytes info = AppCipher::info("private-view-response", record.device, "large");
    auto deviceKey = crypto::X25519PublicKey::fromRaw(*base64Decode(device.publicKey));
    auto serverKey = crypto::X25519PrivateKey::fromRaw(*base64Decode(serviceDoublePrivateKey));
    auto sender = crypto::hpke::Sender::auth(AppCipher::suite(), deviceKey, info, serverKey);
    sealed.assign(sender.encapsulatedKey().begin(), sender.encapsulatedKey().end());
    sealed.resize(32 + file.size() + 16);
    sender.sealInto(file, info, std::span<std::uint8_t>(sealed).subspan(32));
  }
  Bytes file;
  Bytes sealed;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_SavedFileRead(benchmark::State& state) {
  Setup& s = setup();
  Clock::duration total{}, waited{};
  for (auto _ : state) {
    auto before = s.session->waited;
    auto start = Clock::now();
    auto [body, response] =
        runUntilComplete(s.transport->privateResponse("files/large.bin", s.record, {}));
    total += Clock::now() - start;
    waited += s.session->waited - before;
    if (response.statusCode != 200 || body.size() != s.file.size())
      state.SkipWithError("bad reply");
  }
  double clientSeconds = std::chrono::duration<double>(total - waited).count();
  state.counters["client_ms"] =
      benchmark::Counter(clientSeconds * 1e3, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.file.size()));
}

void BM_OpenAndDigest(benchmark::State& state) {
  Setup& s = setup();
  const Bytes info = AppCipher::info("private-view-response", s.record.device, "large");
  for (auto _ : state) {
    // A fresh buffer each time, as a reader must make one for every file it reads.
    Bytes plaintext(s.file.size());
    Bytes raw = AppCipher::keyData(s.record.privateKey);
    auto deviceKey = crypto::X25519PrivateKey::fromRaw(raw);
    auto serverKey = crypto::X25519PublicKey::fromRaw(AppCipher::keyData(s.record.serverKey));
    std::span<const std::uint8_t> whole(s.sealed);
    auto recipient = crypto::hpke::Recipient::auth(AppCipher::suite(), deviceKey, info,
                                                   whole.first(32), serverKey);
    recipient.openInto(whole.subspan(32), info, plaintext);
    std::string digest = sha256Hex(plaintext);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.file.size()));
}

// What the reader cannot avoid beside the floor: the file's own buffer, new memory of the file's
// size touched for the first time (mapped and released each time, as a buffer above the
// allocator's mapping threshold is). On a virtual machine whose page faults are slow this is a
// large share of the read.
void BM_FirstTouch(benchmark::State& state) {
  for (auto _ : state) {
    void* memory = ::mmap(nullptr, maximumSavedFile, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    std::memset(memory, 1, maximumSavedFile);
    benchmark::DoNotOptimize(memory);
    ::munmap(memory, maximumSavedFile);
  }
}

BENCHMARK(BM_FirstTouch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAndDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SavedFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void summarize(bench::SummaryReporter& r) {
  double floor = r.seconds("BM_OpenAndDigest/real_time");
  double touch = r.seconds("BM_FirstTouch/real_time");
  double read = r.seconds("BM_SavedFileRead/real_time");
  if (floor <= 0 || read <= 0) return;
  r.print(
      "  33,488,892-byte saved file: read %.1f ms wall; HPKE open + SHA-256 %.1f ms; first touch "
      "of a buffer of its size %.1f ms\n",
      read * 1e3, floor * 1e3, touch * 1e3);
  r.print(
      "  the client's own time is client_ms; goal: client_ms - first touch within 1.20 x the "
      "floor\n");
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
