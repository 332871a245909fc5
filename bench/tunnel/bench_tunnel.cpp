// Throughput of the tunnel's per-packet work: the packet rules run on every packet of the
// interface.

#include <benchmark/benchmark.h>

#include <vector>

#include "extensions/tunnel/local_packet.hpp"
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

}  // namespace
}  // namespace tamrel

BENCHMARK_MAIN();
