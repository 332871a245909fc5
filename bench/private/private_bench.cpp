// The largest saved file (33,488,892 bytes, eight chunks) read through privateResponse from the
// service double over TLS on loopback, next to the floor of that work: one HPKE open of the same
// bytes sealed as a single message, and the SHA-256 of the result. And what a history page costs
// behind a cut cursor, over a conversation of 1,000 stored pages: when the cursor's id is read
// on the first page, and when it is gone, so that reading goes to the end of the index.
//
// The read is measured as the client's own CPU time: the CPU time of the client's loop thread
// less what it spent while the URL session's transfers were awaited (the network, TLS; the double
// runs in a process of its own). Both sides work in memory already touched: the allocator keeps
// freed memory up to the file's size for reuse (rather than mapping fresh pages for every large
// buffer and unmapping them again), so neither figure is the first touch of new pages, which on
// a virtual machine costs more than the cipher. Each iteration reads the file and then does its
// floor, so that both meet the same load; the ratio is of the medians of repetitions.

#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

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
  explicit Setup(Bytes bytes)
      : LoopbackService(Where::process,
                        [&bytes](ServiceDouble& service, const TestDevice& device) {
                          StoredView manifest;
                          manifest.path = "files/large.bin";
                          manifest.headers = {{"Content-Type", "application/octet-stream"}};
                          service.privateViews().putFile(device.registration(), manifest, bytes);
                        }),
        file(std::move(bytes)) {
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
  static Setup instance(fileOf(maximumSavedFile));
  return instance;
}

// The floor: one HPKE open of the whole file sealed as one message, and its SHA-256.
void openAndDigest(const Setup& s) {
  const Bytes info = AppCipher::info("private-view-response", s.record.device, "large");
  // A buffer for every file read, as a reader must make one.
  Bytes plaintext(s.file.size());
  Bytes raw = AppCipher::keyData(s.record.privateKey);
  auto deviceKey = crypto::X25519PrivateKey::fromRaw(raw);
  auto serverKey = crypto::X25519PublicKey::fromRaw(AppCipher::keyData(s.record.serverKey));
  std::span<const std::uint8_t> whole(s.sealed);
  auto recipient =
      crypto::hpke::Recipient::auth(AppCipher::suite(), deviceKey, info, whole.first(32), serverKey);
  recipient.openInto(whole.subspan(32), info, plaintext);
  std::string digest = sha256Hex(plaintext);
  benchmark::DoNotOptimize(digest.data());
}

// In each iteration, in turn, so that both meet the same load: the read and its floor. The
// read's figure is the client's own CPU time (less the time the session's transfers took).
void BM_SavedFileAgainstFloor(benchmark::State& state) {
  Setup& s = setup();
  double client = 0, waited = 0, floor = 0;
  for (auto _ : state) {
    double before = s.session->waitedCPUSeconds;
    double start = bench::threadCPUSeconds();
    auto [body, response] =
        runUntilComplete(s.transport->privateResponse("files/large.bin", s.record, {}));
    double middle = bench::threadCPUSeconds();
    if (response.statusCode != 200 || body.size() != s.file.size())
      state.SkipWithError("bad reply");
    body = Bytes();
    openAndDigest(s);
    double end = bench::threadCPUSeconds();
    client += middle - start;
    waited += s.session->waitedCPUSeconds - before;
    floor += end - middle;
  }
  auto perIteration = [](double seconds) {
    return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
  };
  state.counters["client_cpu_ms"] = perIteration(client - waited);
  state.counters["session_cpu_ms"] = perIteration(waited);
  state.counters["floor_cpu_ms"] = perIteration(floor);
}

// A conversation of 1,000 stored pages of 40 messages, listed newest first; the newest page also
// holds a message whose id is too long for an exact cursor.
constexpr int historyPages = 1000, messagesPerPage = 40;
const std::string longPrefix(200, 'k');

struct HistorySetup : bench::LoopbackService {
  HistorySetup()
      : LoopbackService(Where::process, [](ServiceDouble& service, const TestDevice& device) {
          std::vector<StoredHistoryPage> pages;
          for (int p = 0; p < historyPages; ++p) {
            StoredHistoryPage page{
                "contexts/AB12CD/messages?limit=40&page=" + std::to_string(p), {}, {}};
            if (p == 0)
              page.messages.push_back(boost::json::object{
                  {"id", longPrefix + "b"}, {"created", 2e9}, {"text", "The newest message."}});
            for (int m = 0; m < messagesPerPage; ++m) {
              const int n = (historyPages - p) * messagesPerPage - m;
              page.messages.push_back(boost::json::object{
                  {"id", "message-" + std::to_string(n)},
                  {"created", 1.7e9 + n},
                  {"text", "A message of an ordinary length, as people write them to each other."}});
            }
            pages.push_back(std::move(page));
          }
          service.privateViews().putHistory(device.registration(), "AB12CD", pages);
        }) {}
};

// The page behind a cut cursor: of the newest message (its id is read on the first page), or of
// a message deleted since (no page holds its id). Each iteration is one request with the default
// limit; the first reads of the pages (the revision each view's address starts at) are left out.
void BM_HistoryBehindCutCursor(benchmark::State& state) {
  static HistorySetup s;
  const bool gone = state.range(0) == 1;
  const std::string route =
      "contexts/AB12CD/messages?before=" +
      historyCursor(boost::json::value(2e9), longPrefix + (gone ? "c" : "b"));
  auto read = [&] { return runUntilComplete(s.transport->historyPage(route, s.record)); };
  const std::size_t expected = 40;
  auto messagesOf = [](const DirectWorkspaceTransport::SavedItem& item) {
    return boost::json::parse(std::string_view(reinterpret_cast<const char*>(item.body.data()),
                                                item.body.size()))
        .at("messages")
        .as_array()
        .size();
  };
  if (messagesOf(read()) != expected) state.SkipWithError("bad answer");
  double client = 0, waited = 0;
  for (auto _ : state) {
    double before = s.session->waitedCPUSeconds;
    double start = bench::threadCPUSeconds();
    auto item = read();
    client += bench::threadCPUSeconds() - start;
    waited += s.session->waitedCPUSeconds - before;
    if (messagesOf(item) != expected) state.SkipWithError("bad answer");
  }
  auto perIteration = [](double seconds) {
    return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
  };
  state.counters["client_cpu_ms"] = perIteration(client - waited);
  state.counters["session_cpu_ms"] = perIteration(waited);
}

constexpr int repetitions = 5;
BENCHMARK(BM_HistoryBehindCutCursor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(3);
BENCHMARK(BM_SavedFileAgainstFloor)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Repetitions(repetitions)->DisplayAggregatesOnly();

void summarize(bench::SummaryReporter& r) {
  for (const auto& [arg, what] : {std::pair{"0", "its id on the first page"},
                                  std::pair{"1", "its id gone"}}) {
    const std::string run = std::string("BM_HistoryBehindCutCursor/") + arg +
                            "/iterations:3/real_time";
    if (r.seconds(run) <= 0) continue;
    r.print("  history page behind a cut cursor, %s, over %d pages: %.1f ms, the client's own CPU "
            "%.1f ms\n",
            what, historyPages, r.seconds(run) * 1e3, r.counter(run, "client_cpu_ms"));
  }
  const std::string run = "BM_SavedFileAgainstFloor/real_time";
  double floor = r.counter(run, "floor_cpu_ms") * 1e-3;
  double read = r.counter(run, "client_cpu_ms") * 1e-3;
  if (floor <= 0 || read <= 0) return;
  r.print("  33,488,892-byte saved file: the client's own CPU %.1f ms, its transfers %.1f ms "
          "(medians of %d)\n",
          read * 1e3, r.counter(run, "session_cpu_ms"), repetitions);
  char note[96];
  std::snprintf(note, sizeof note, "%.1f ms vs %.1f ms of CPU", read * 1e3, floor * 1e3);
  r.row(bench::rows::kSavedFile, read / floor, bench::atMost(1.2), note);
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  // Freed buffers up to the file's size stay with the allocator for the next read, on both sides.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  return tamrel::bench::runWithSummary(argc, argv, tamrel::summarize);
}
