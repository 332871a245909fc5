// Throughput of the tunnel's per-packet work: the packet rules run on every packet of the
// interface, and every lab message is sealed or opened. The lab cipher is measured next to raw
// ChaCha20-Poly1305 on the same sizes, so its framing and counter overhead shows as the ratio of
// the two items_per_second figures.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench/summary_reporter.hpp"
#include "extensions/tunnel/lab_link_labels.hpp"
#include "extensions/tunnel/lab_packet_cipher.hpp"
#include "extensions/tunnel/local_packet.hpp"
#include "platform/crypto/aead.hpp"
#include "tests/extensions/tunnel/packet_builder.hpp"

namespace tamrel {
namespace {

using testing_packets::makePacket;
using testing_packets::phone;
using testing_packets::remote;

// A mix of what the interface delivers: valid packets of both sizes and directions, and packets
// refused at early and late steps of the rules.
std::vector<std::vector<std::uint8_t>> packetMix() {
  return {
      makePacket({.size = 40}),
      makePacket({.size = 1280}),
      makePacket({.size = 60, .dataOffsetByte = 0xA0}),
      makePacket({.size = 600, .source = remote, .destination = phone, .sourcePort = 80,
                  .destinationPort = 50000}),
      makePacket({.size = 39}),
      makePacket({.protocol = 17}),
      makePacket({.flags = 0x20}),
      makePacket({.destination = {10, 7, 0, 3}}),
      makePacket({.size = 1280, .sourcePort = 49151}),
      makePacket({.size = 1281}),
  };
}

void BM_IsAllowed(benchmark::State& state) {
  const auto packets = packetMix();
  for (auto _ : state) {
    for (const auto& p : packets) {
      benchmark::DoNotOptimize(LocalPacket::isAllowed(p, false));
      benchmark::DoNotOptimize(LocalPacket::isAllowed(p, true));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()) * 2);
}
BENCHMARK(BM_IsAllowed);

void BM_RejectionReason(benchmark::State& state) {
  const auto packets = packetMix();
  for (auto _ : state) {
    for (const auto& p : packets) benchmark::DoNotOptimize(LocalPacket::rejectionReason(p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
}
BENCHMARK(BM_RejectionReason);

// Reflection copies the packet: 60-byte SYNs and full-size segments.
void BM_Reflected(benchmark::State& state) {
  const auto packet = makePacket({.size = static_cast<std::size_t>(state.range(0))});
  for (auto _ : state) benchmark::DoNotOptimize(LocalPacket::reflected(packet));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reflected)->Arg(60)->Arg(1280);

const std::vector<std::uint8_t> benchSecret(32, 0x5A);
constexpr std::string_view benchID = "0123456789abcdef0123456789abcdef";

std::vector<std::uint8_t> withSuffix(std::string_view id, std::string_view suffix) {
  std::vector<std::uint8_t> out;
  out.reserve(id.size() + suffix.size());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// One seal of a phone message and one open of a server message, both of `range(0)` plaintext
// bytes. The open is of the server's first message each time: `received` is wound back to 0 so
// the strict counter accepts it again.
void BM_LabCipherSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  LabPacketCipher cipher(benchSecret, benchID);
  const std::vector<std::uint8_t> plaintext(size, 0x50);
  std::vector<std::uint8_t> serverMessage = {0, 0, 0, 0, 0, 0, 0, 1};
  const auto sealed = crypto::chachaPolySeal(cipher.incoming, counterNonce(1), plaintext,
                                             withSuffix(benchID, lab_link_labels::serverDataSuffix));
  serverMessage.insert(serverMessage.end(), sealed.begin(), sealed.end());

  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.seal(plaintext));
    benchmark::DoNotOptimize(cipher.open(serverMessage));
    cipher.received = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_LabCipherSealOpen)->Arg(1280);

// The same work with the AEAD alone: one seal and one open of the same sizes, same key length,
// nonce and additional data, without the lab framing.
void BM_RawChaChaPolySealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> key(32, 0x33);
  const std::vector<std::uint8_t> plaintext(size, 0x50);
  const auto phoneData = withSuffix(benchID, lab_link_labels::phoneDataSuffix);
  const auto serverData = withSuffix(benchID, lab_link_labels::serverDataSuffix);
  const auto nonce = counterNonce(1);
  const auto serverSealed = crypto::chachaPolySeal(key, nonce, plaintext, serverData);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::chachaPolySeal(key, counterNonce(++counter), plaintext, phoneData));
    benchmark::DoNotOptimize(crypto::chachaPolyOpen(key, nonce, serverSealed, serverData));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RawChaChaPolySealOpen)->Arg(1280);

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  return tamrel::bench::runWithSummary(argc, argv, {});
}
