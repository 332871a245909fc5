// HPKE auth-mode seal and open of 1 KiB and 32 MiB frames next to raw AES-256-GCM of the same
// sizes and raw X25519; raw-DEFLATE inflate of 32 MiB next to a plain zlib inflate. After the
// runs, a summary sets the pairs side by side against their goals.

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "bench/summary_reporter.hpp"
#include "platform/compression/raw_deflate.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hpke.hpp"

namespace {

using namespace tamrel::crypto;
using tamrel::crypto::hpke::x25519Sha256AesGcm256;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib32 = 32 * 1024 * 1024;

struct Keys {
  X25519PrivateKey device = X25519PrivateKey::generate();
  X25519PrivateKey service = X25519PrivateKey::generate();
  Bytes info = Bytes(70, 'i');  // the size of a request's info string
};

Keys& keys() {
  static Keys k;
  return k;
}

// Keeps one random frame per size, so seal and open of the same size work on identical bytes. The
// 32 MiB random fill happens once, before the timed loop of whichever benchmark first asks for it.
// The returned reference stays valid because std::map never moves its nodes when others are
// inserted.
const Bytes& frame(std::size_t size) {
  static std::map<std::size_t, Bytes> frames;
  auto [it, added] = frames.try_emplace(size);
  if (added) it->second = randomBytes(size);
  return it->second;
}

// Every 32 MiB operation writes into a buffer made once: on this kind of machine a fresh 32 MiB
// allocation costs more in page faults than the cipher itself, and would hide what is measured.

void BM_HpkeAuthSeal(benchmark::State& state) {
  const Bytes& plaintext = frame(static_cast<std::size_t>(state.range(0)));
  Keys& k = keys();
  // Laid out as the wire frame: the 32-byte X25519 encapsulated key, then the ciphertext, then the
  // 16-byte AES-GCM tag. For 1 KiB that is 32 + 1024 + 16 = 1072 bytes.
  Bytes wire(32 + plaintext.size() + 16);
  for (auto _ : state) {
    // The sender is rebuilt inside the loop, so each iteration pays for its ephemeral key pair,
    // agreements and key schedule, not only the AES-GCM pass.
    auto sender = hpke::Sender::auth(x25519Sha256AesGcm256, k.service.publicKey(), k.info, k.device);
    std::copy(sender.encapsulatedKey().begin(), sender.encapsulatedKey().end(), wire.begin());
    sender.sealInto(plaintext, k.info, std::span(wire).subspan(32));
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_HpkeAuthOpen(benchmark::State& state) {
  const Bytes& plaintext = frame(static_cast<std::size_t>(state.range(0)));
  Keys& k = keys();
  // Sealed once before the loop. Each iteration builds a fresh recipient from the same
  // encapsulated key, so its agreements and key schedule are timed along with the open.
  auto sender = hpke::Sender::auth(x25519Sha256AesGcm256, k.service.publicKey(), k.info, k.device);
  const Bytes ct = sender.seal(plaintext, k.info);
  Bytes pt(plaintext.size());
  for (auto _ : state) {
    auto recipient = hpke::Recipient::auth(x25519Sha256AesGcm256, k.service, k.info,
                                           sender.encapsulatedKey(), k.device.publicKey());
    recipient.openInto(ct, k.info, pt);
    benchmark::DoNotOptimize(pt.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// AES-256-GCM straight on the library, into a buffer made once: the cipher's own speed.
void BM_RawAesGcmSeal(benchmark::State& state) {
  const Bytes& plaintext = frame(static_cast<std::size_t>(state.range(0)));
  // A constant key and nonce, so each iteration repeats the same encryption; only its speed
  // matters and the output is discarded.
  const Bytes key(32, 7), nonce(12, 9);
  Bytes out(plaintext.size() + 16);
  // The cipher is fetched and the context allocated before the loop, so their cost stays out of
  // the raw figure; each iteration only re-initializes the context with key and nonce.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
    // A null output buffer makes this update take the info bytes as associated data, the same
    // bytes the HPKE runs pass as info.
    EVP_EncryptUpdate(ctx, nullptr, &len, keys().info.data(), static_cast<int>(keys().info.size()));
    EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len);
    // The tag is written right after the ciphertext, the same layout that aesGcmSeal produces and
    // that BM_RawAesGcmOpen reads.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawAesGcmOpen(benchmark::State& state) {
  const Bytes& plaintext = frame(static_cast<std::size_t>(state.range(0)));
  const Bytes key(32, 7), nonce(12, 9);
  // aesGcmSeal's output ends with the 16-byte tag. The tag is copied out here so that the loop can
  // give it to the context before finalizing.
  const Bytes sealed = aesGcmSeal(key, nonce, plaintext, keys().info);
  Bytes out(plaintext.size());
  std::uint8_t tag[16];
  std::copy(sealed.end() - 16, sealed.end(), tag);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, keys().info.data(), static_cast<int>(keys().info.size()));
    // Only the first plaintext.size() bytes of sealed are ciphertext; the trailing tag reaches the
    // context separately.
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(plaintext.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    // The final call checks the tag, and a mismatch marks the run as failed.
    if (EVP_DecryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_X25519Agreement(benchmark::State& state) {
  Keys& k = keys();
  // One agreement per iteration, the unit that the summary multiplies by two for a seal or an
  // open.
  for (auto _ : state) benchmark::DoNotOptimize(k.device.sharedSecret(k.service.publicKey()).data());
}

void BM_X25519KeyGeneration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(X25519PrivateKey::generate().publicKey());
}

// Text-like JSON, about 4:1 under DEFLATE, standing in for a compressed reply body.
const Bytes& inflatedBody() {
  // Built once on first use. Each line carries two hex bytes drawn from random noise, which keeps
  // DEFLATE from collapsing the text into repeats.
  static const Bytes body = [] {
    Bytes out;
    out.reserve(mib32);
    Bytes noise = randomBytes(mib32 / 8);
    for (std::size_t i = 0; out.size() < mib32; ++i) {
      char line[96];
      int n = std::snprintf(line, sizeof line, "{\"id\":%zu,\"text\":\"item %02x%02x\",\"done\":%s},\n", i,
                            noise[i % noise.size()], noise[(i * 7) % noise.size()], (i & 1) ? "true" : "false");
      // The min cuts the last line short so that the body ends at exactly mib32 bytes. For
      // example, with 10 bytes left and a 50-byte line, only 10 are appended and the loop stops.
      out.insert(out.end(), line, line + std::min<std::size_t>(static_cast<std::size_t>(n), mib32 - out.size()));
    }
    return out;
  }();
  return body;
}

const Bytes& deflatedBody() {
  // Deflated once from the body, outside the timing of both inflate benchmarks, so both read the
  // very same stream.
  static const Bytes stream = tamrel::compression::deflateRaw(inflatedBody());
  return stream;
}

void BM_InflateRaw(benchmark::State& state) {
  const Bytes& stream = deflatedBody();
  Bytes out(mib32 + 1);  // one spare byte, as the envelope calls it
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0);  // zero-filled for each call
    // inflateRaw returns the count of bytes it produced; any count other than mib32 fails the run.
    std::size_t produced = tamrel::compression::inflateRaw(out, stream);
    if (produced != mib32) state.SkipWithError("inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib32));
}

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& stream = deflatedBody();
  Bytes out(mib32 + 1);
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0);
    z_stream z{};
    // Negative window bits make zlib read a headerless raw DEFLATE stream with a 32 KiB window,
    // the same stream that BM_InflateRaw decodes.
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // With all of the input and output supplied, Z_FINISH inflates in one call. Success needs both
    // the stream's end and exactly mib32 bytes out.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != mib32) state.SkipWithError("zlib");
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib32));
}

BENCHMARK(BM_HpkeAuthSeal)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HpkeAuthOpen)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAesGcmSeal)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAesGcmOpen)->Arg(kib)->Arg(mib32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X25519Agreement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X25519KeyGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InflateRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

void summarize(tamrel::bench::SummaryReporter& r) {
  // Each printed line needs every time it uses to be positive; otherwise that line is left out.
  auto t = [&](const std::string& name) { return r.seconds(name); };
  const std::string big = std::to_string(mib32);
  for (const char* op : {"Seal", "Open"}) {
    double hpke = t(std::string("BM_HpkeAuth") + op + "/" + big);
    double raw = t(std::string("BM_RawAesGcm") + op + "/" + big);
    // Throughput is the inverse of time, so the share is raw over HPKE: raw 20 ms against HPKE 22
    // ms prints 90.9%.
    if (hpke > 0 && raw > 0)
      r.print("  32 MiB HPKE %s throughput: %.1f%% of raw AES-256-GCM (goal >= 90%%)\n", op,
            100.0 * raw / hpke);
  }
  double seal = t("BM_HpkeAuthSeal/1024"), open = t("BM_HpkeAuthOpen/1024");
  double dh = t("BM_X25519Agreement"), gen = t("BM_X25519KeyGeneration");
  // The X25519 work of a seal is one key generation plus two agreements. With a 30 us key pair and
  // a 40 us agreement, a 150 us seal prints 150 / (30 + 80) = 1.36x.
  if (seal > 0 && dh > 0 && gen > 0) {
    // An auth-mode seal makes one ephemeral key pair and two agreements; an open, two agreements.
    r.print("  1 KiB HPKE seal: %.1f us = %.2fx its X25519 work (key pair %.1f us + 2 x agreement %.1f us) (goal <= 1.5x)\n",
            seal * 1e6, seal / (gen + 2 * dh), gen * 1e6, dh * 1e6);
    r.print("  1 KiB HPKE open: %.1f us = %.2fx its X25519 work (2 x agreement)\n", open * 1e6,
            open / (2 * dh));
  }
  // A ratio above 1 means that inflateRaw took longer than plain zlib on the same stream.
  double ours = t("BM_InflateRaw"), zlib = t("BM_ZlibInflate");
  if (ours > 0 && zlib > 0)
    r.print("  32 MiB inflate: %.1f ms, plain zlib %.1f ms (%.2fx)\n", ours * 1e3, zlib * 1e3, ours / zlib);
}

}  // namespace

// Gives summarize to runWithSummary, whose reporter supplies the run times it reads.
int main(int argc, char** argv) { return tamrel::bench::runWithSummary(argc, argv, summarize); }
