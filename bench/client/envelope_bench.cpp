// The request envelope against the primitives it is built on, in one run: seal + open + unframe
// of 1 KiB and 32 MiB frames next to HPKE auth-mode seal + open alone, and unframe of a 32 MiB
// compressed body next to raw-DEFLATE inflate alone. A summary after the table sets each pair
// against the goal (the envelope within 10% of its primitives for large frames).
//
// On this kind of machine a fresh 32 MiB buffer costs more in page faults than the cipher itself,
// so the pairs come twice: the allocating forms next to HPKE's allocating forms (both dominated
// by the faults, and noisy), and the into-buffer forms next to HPKE into the same kind of buffers
// (the envelope's own cost: two key parsings and moving the body to the front of its buffer).

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "core/client/app_cipher.hpp"
#include "core/client/built_in.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/encoding/base64.hpp"

namespace {

using namespace tamrel;
using Bytes = std::vector<std::uint8_t>;
namespace hpke = crypto::hpke;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib32 = AppCipher::maximumPayload;
constexpr std::string_view requestId = "6f1c2e4a-8b3d-4c5e-9f60-718293a4b5c6";

struct Peer {
  crypto::X25519PrivateKey device = crypto::X25519PrivateKey::generate();
  crypto::X25519PrivateKey service = crypto::X25519PrivateKey::generate();
  EncryptedCredentials keys;
  Peer() {
    keys.version = 1;
    keys.device = "0123456789abcdef0123456789abcdef";
    keys.relay = std::string(built_in::relayAddress);
    keys.token = std::string(43, 'T');
    keys.serverKey = base64Encode(service.publicKey().rawRepresentation());
    const crypto::SecureBytes raw = device.rawRepresentation();
    keys.privateKey = base64Encode(std::span<const std::uint8_t>(raw));
  }
  // A reply frame sealed by the service for the device.
  Bytes sealReply(const Bytes& frame) const {
    const Bytes info = AppCipher::info("response", keys.device, requestId);
    auto sender = hpke::Sender::auth(AppCipher::suite(), device.publicKey(), info, service);
    Bytes out = sender.encapsulatedKey();
    out.resize(32 + frame.size() + 16);
    sender.sealInto(frame, info, std::span(out).subspan(32));
    return out;
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

// A frame of the given total size: small JSON metadata and random body bytes.
const Bytes& frameOfSize(std::size_t size) {
  static std::map<std::size_t, Bytes> frames;
  auto [it, added] = frames.try_emplace(size);
  if (added) {
    const boost::json::object metadata{{"id", requestId}, {"status", 200}};
    const std::size_t head = AppCipher::frame(metadata, {}).size();
    it->second = AppCipher::frame(metadata, crypto::randomBytes(size - head));
  }
  return it->second;
}

const Bytes& replyOfSize(std::size_t size) {
  static std::map<std::size_t, Bytes> replies;
  auto [it, added] = replies.try_emplace(size);
  if (added) it->second = peer().sealReply(frameOfSize(size));
  return it->second;
}

// The envelope: seal a request frame, open a reply of the same size, take the reply apart.
void BM_EnvelopeSealOpenUnframe(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& frame = frameOfSize(size);
  const Bytes& reply = replyOfSize(size);
  Peer& p = peer();
  for (auto _ : state) {
    Bytes sealed = AppCipher::seal(frame, requestId, p.keys);
    benchmark::DoNotOptimize(sealed.data());
    AppCipher::Unframed unframed = AppCipher::unframe(AppCipher::open(reply, requestId, p.keys));
    benchmark::DoNotOptimize(unframed.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// The same into buffers the caller keeps: the request sealed into its wire buffer, the reply
// opened into a frame buffer whose storage comes back, as the body, from the in-place unframe.
void BM_EnvelopeIntoBuffers(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& frame = frameOfSize(size);
  const Bytes& reply = replyOfSize(size);
  Peer& p = peer();
  Bytes wire(frame.size() + AppCipher::sealOverhead);
  Bytes buffer(frame.size());
  for (auto _ : state) {
    AppCipher::sealInto(frame, requestId, p.keys, wire);
    benchmark::DoNotOptimize(wire.data());
    buffer.resize(frame.size());
    AppCipher::openInto(reply, requestId, p.keys, buffer);
    AppCipher::Unframed unframed = AppCipher::unframe(std::move(buffer));
    benchmark::DoNotOptimize(unframed.body.data());
    buffer = std::move(unframed.body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// HPKE alone: the same keys, sizes and info, each result in a fresh buffer as the envelope's are.
void BM_HpkeSealOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& frame = frameOfSize(size);
  const Bytes& reply = replyOfSize(size);
  Peer& p = peer();
  const Bytes requestInfo = AppCipher::info("request", p.keys.device, requestId);
  const Bytes replyInfo = AppCipher::info("response", p.keys.device, requestId);
  for (auto _ : state) {
    auto sender = hpke::Sender::auth(AppCipher::suite(), p.service.publicKey(), requestInfo, p.device);
    Bytes sealed = sender.seal(frame, requestInfo);
    benchmark::DoNotOptimize(sealed.data());
    auto recipient = hpke::Recipient::auth(AppCipher::suite(), p.device, replyInfo,
                                           std::span(reply).first(32), p.service.publicKey());
    Bytes opened = recipient.open(std::span(reply).subspan(32), replyInfo);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_HpkeIntoBuffers(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& frame = frameOfSize(size);
  const Bytes& reply = replyOfSize(size);
  Peer& p = peer();
  const Bytes requestInfo = AppCipher::info("request", p.keys.device, requestId);
  const Bytes replyInfo = AppCipher::info("response", p.keys.device, requestId);
  Bytes wire(size + AppCipher::sealOverhead);
  Bytes buffer(size);
  for (auto _ : state) {
    auto sender = hpke::Sender::auth(AppCipher::suite(), p.service.publicKey(), requestInfo, p.device);
    std::copy(sender.encapsulatedKey().begin(), sender.encapsulatedKey().end(), wire.begin());
    sender.sealInto(frame, requestInfo, std::span(wire).subspan(32));
    benchmark::DoNotOptimize(wire.data());
    auto recipient = hpke::Recipient::auth(AppCipher::suite(), p.device, replyInfo,
                                           std::span(reply).first(32), p.service.publicKey());
    recipient.openInto(std::span(reply).subspan(32), replyInfo, buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// Text-like JSON lines, about 4:1 under DEFLATE, as a compressed reply body of 32 MiB less the
// room for the largest metadata.
const Bytes& inflatedBody() {
  static const Bytes body = [] {
    Bytes out;
    out.reserve(AppCipher::maximumInflatedBody);
    const Bytes noise = crypto::randomBytes(1 << 20);
    for (std::size_t i = 0; out.size() < AppCipher::maximumInflatedBody; ++i) {
      char line[96];
      int n = std::snprintf(line, sizeof line, "{\"id\":%zu,\"text\":\"item %02x%02x\",\"done\":%s},\n", i,
                            noise[i % noise.size()], noise[(i * 7) % noise.size()], (i & 1) ? "true" : "false");
      out.insert(out.end(), line,
                 line + std::min(static_cast<std::size_t>(n), AppCipher::maximumInflatedBody - out.size()));
    }
    return out;
  }();
  return body;
}

const Bytes& compressedReplyFrame() {
  static const Bytes frame = AppCipher::frame(
      {{"id", requestId}, {"status", 200}, {"bodyEncoding", "deflate-raw"},
       {"bodySize", static_cast<std::int64_t>(inflatedBody().size())}},
      compression::deflateRaw(inflatedBody()));
  return frame;
}

void BM_UnframeDeflateRaw(benchmark::State& state) {
  const Bytes& frame = compressedReplyFrame();
  for (auto _ : state) {
    AppCipher::Unframed unframed = AppCipher::unframe(std::span<const std::uint8_t>(frame));
    benchmark::DoNotOptimize(unframed.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(inflatedBody().size()));
}

// Inflate alone, into a fresh zero-filled buffer of the stated size plus one, as unframe needs.
void BM_InflateRaw(benchmark::State& state) {
  const Bytes& frame = compressedReplyFrame();
  const std::size_t metadataEnd = 4 + ((std::size_t{frame[2]} << 8) | frame[3]);
  const std::span<const std::uint8_t> stream = std::span(frame).subspan(metadataEnd);
  for (auto _ : state) {
    Bytes out(inflatedBody().size() + 1);
    if (compression::inflateRaw(out, stream) != inflatedBody().size()) state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(inflatedBody().size()));
}

BENCHMARK(BM_EnvelopeSealOpenUnframe)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HpkeSealOpen)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnvelopeIntoBuffers)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HpkeIntoBuffers)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnframeDeflateRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateRaw)->Unit(benchmark::kMillisecond);

void summarize(bench::SummaryReporter& r) {
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_EnvelopeSealOpenUnframe", "BM_HpkeSealOpen"}, {"BM_EnvelopeIntoBuffers", "BM_HpkeIntoBuffers"}};
  for (const auto& [envelopeName, hpkeName] : pairs) {
    bool heading = false;
    for (std::size_t size : {kib, mib32}) {
      char envelopeRun[64], hpkeRun[64];
      std::snprintf(envelopeRun, sizeof envelopeRun, "%s/%zu", envelopeName, size);
      std::snprintf(hpkeRun, sizeof hpkeRun, "%s/%zu", hpkeName, size);
      double envelope = r.seconds(envelopeRun), hpke = r.seconds(hpkeRun);
      if (envelope <= 0 || hpke <= 0) continue;
      if (!heading) r.print("  %s vs %s\n", envelopeName, hpkeName);
      heading = true;
      r.print("    %s: %.1f us vs %.1f us: %+.1f%%%s\n", size == kib ? "1 KiB " : "32 MiB", envelope * 1e6,
                hpke * 1e6, 100.0 * (envelope / hpke - 1), size == kib ? "" : " (goal <= +10%)");
    }
  }
  double unframe = r.seconds("BM_UnframeDeflateRaw"), inflate = r.seconds("BM_InflateRaw");
  if (unframe > 0 && inflate > 0)
    r.print("  32 MiB compressed unframe: %.1f ms, inflate alone %.1f ms: %+.1f%% (goal <= +10%%)\n", unframe * 1e3,
            inflate * 1e3, 100.0 * (unframe / inflate - 1));
}

}  // namespace

int main(int argc, char** argv) { return tamrel::bench::runWithSummary(argc, argv, summarize); }
