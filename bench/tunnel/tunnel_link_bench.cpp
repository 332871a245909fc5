// The tunnel with a lab link next to plain loopback TCP, in one run and one network namespace:
// round trips per second of small and large echoes, and a single-flow bulk transfer of 64 MiB.
// TamrelLocalAutomation and the lab double run as child processes of their own, so the tunnel's
// figures are the tunnel's; the tunnel process's peak resident memory during the bulk transfer
// is printed (goal: under 15 MB).
//
// Last, the bulk goal's row: five 64 MiB transfers through the tunnel and five through the
// floor, a pair of relay processes that does no work under the tunnel's own flow-control rules
// and message sizes (bench/tunnel/null_relay.hpp), taking turns, so both see the same load of
// the machine; the medians of each.
//
// Before the benchmarks a traced tunnel (--hop-trace) carries a few thousand 64-byte round trips
// and the program prints where the median round trip spends its time, hop by hop.
//
// Path to the tunnel: first argument that is not a benchmark flag, else next to this program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary_reporter.hpp"
#include "bench/tunnel/bench_support.hpp"
#include "bench/tunnel/null_relay.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

namespace {

using namespace tamrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t bulkBytes = 64u << 20;
constexpr std::uint16_t tunnelPort = 49152;
constexpr std::uint16_t loopbackEchoPort = 49200;
constexpr std::uint16_t loopbackBulkPort = 49201;

std::unique_ptr<TunnelRun> run;
long bulkPeakKilobytes = -1;

// A counter of the namespace's TCP ("RetransSegs") from /proc/net/snmp; -1 when not found.
long tcpCounter(const std::string& name) {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Tcp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string n, v;
    while (names >> n && numbers >> v) {
      if (n == name) return std::stol(v);
    }
  }
  return -1;
}

// Packets the tunnel interface dropped, from /proc/net/dev, which lists the interfaces of the
// reading process's own network namespace (sysfs shows those of the namespace it was mounted
// in, where the tunnel's interface does not exist). Sent: packets the kernel could not queue
// for the tunnel process to read; received: packets the tunnel process wrote that were dropped.
struct InterfaceDrops {
  long sent = -1;
  long received = -1;
};
InterfaceDrops interfaceDrops() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string interface;
    if (!(name >> interface) || interface.rfind("tamrel", 0) != 0) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit: bytes
    // packets errs drop ...
    std::istringstream fields(line.substr(colon + 1));
    std::array<long, 12> values{};
    for (auto& v : values) {
      if (!(fields >> v)) return {};
    }
    return {values[11], values[3]};
  }
  return {};
}

std::int64_t nanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in addressOf(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Accepts one connection at a time, reads an 8-byte length and then that many bytes, and
// answers with one byte once all have arrived.
class SinkServer {
 public:
  SinkServer(const char* address, std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto local = addressOf(address, port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 8) != 0) {
      ::close(listener_);
      throw std::runtime_error(std::string("cannot listen on ") + address);
    }
    thread_ = std::thread([fd = listener_] {
      std::vector<char> buffer(1 << 18);
      for (;;) {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return;
        std::uint64_t expected = 0;
        if (::recv(peer, &expected, sizeof expected, MSG_WAITALL) == sizeof expected) {
          std::uint64_t got = 0;
          while (got < expected) {
            const ssize_t n = ::recv(peer, buffer.data(),
                                     std::min<std::uint64_t>(buffer.size(), expected - got), 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
          }
          const char done = got == expected ? 'k' : 'x';
          ::send(peer, &done, 1, MSG_NOSIGNAL);
        }
        ::close(peer);
      }
    });
  }
  ~SinkServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// One connection from `from` to `to`:`port` that sends `bytes` and waits for the sink's answer.
bool bulkTransfer(const char* from, const char* to, std::uint16_t port, std::size_t bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  auto source = addressOf(from, 0);
  auto destination = addressOf(to, port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0;
  const std::uint64_t length = bytes;
  ok = ok && ::send(fd, &length, sizeof length, MSG_NOSIGNAL) == sizeof length;
  static const std::vector<char> chunk(1 << 18, 'b');
  for (std::size_t sent = 0; ok && sent < bytes;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<std::size_t>(n);
  }
  char answer = 0;
  ok = ok && ::recv(fd, &answer, 1, MSG_WAITALL) == 1 && answer == 'k';
  ::close(fd);
  return ok;
}

void echo(benchmark::State& state, const char* from, const char* to, std::uint16_t port) {
  const auto size = static_cast<std::size_t>(state.range(0));
  EchoServer server(from, port);
  EchoClient client(from, to, port);
  for (auto _ : state) {
    if (!client.roundTrip(size)) {
      state.SkipWithError("the echo did not come back");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void bulk(benchmark::State& state, const char* from, const char* to, std::uint16_t port) {
  SinkServer server(from, port);
  for (auto _ : state) {
    if (!bulkTransfer(from, to, port, bulkBytes)) {
      state.SkipWithError("the bulk transfer did not complete");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bulkBytes));
}

// 10.7.0.2 -> 10.7.0.1:49152 crosses the TUN device, the sealed WebSocket and the double, and
// comes back to the server on 10.7.0.2:49152.
void BM_TunnelEcho(benchmark::State& state) {
  echo(state, "10.7.0.2", "10.7.0.1", tunnelPort);
}
void BM_LoopbackEcho(benchmark::State& state) {
  echo(state, "127.0.0.1", "127.0.0.1", loopbackEchoPort);
}
void BM_TunnelBulk(benchmark::State& state) {
  run->resetPeakResident();
  bulk(state, "10.7.0.2", "10.7.0.1", tunnelPort);
  bulkPeakKilobytes = run->peakResidentKilobytes();
}
void BM_LoopbackBulk(benchmark::State& state) {
  bulk(state, "127.0.0.1", "127.0.0.1", loopbackBulkPort);
}

BENCHMARK(BM_TunnelEcho)->Arg(64)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_LoopbackEcho)->Arg(64)->Arg(1024)->Arg(256 * 1024)->UseRealTime();
BENCHMARK(BM_TunnelBulk)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackBulk)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- The hop breakdown ---------------------------------------------------------------------

constexpr std::array<const char*, 6> hopNames = {"tun_read", "sealed", "socket_written",
                                                 "received", "opened", "tun_written"};

// One packet's way through the tunnel: the time of each hop, 0 where it was not seen.
struct Traversal {
  std::array<std::int64_t, 6> at{};
};

std::vector<Traversal> readTrace(const std::filesystem::path& file, unsigned payload) {
  std::map<std::string, Traversal> byKey;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long time = 0;
    std::string hop, key;
    unsigned bytes = 0;
    if (!(fields >> time >> hop >> key >> bytes) || bytes != payload) continue;
    const auto i = std::find(hopNames.begin(), hopNames.end(), hop) - hopNames.begin();
    if (i >= static_cast<long>(hopNames.size())) continue;
    auto& slot = byKey[key].at[static_cast<std::size_t>(i)];
    if (slot == 0) slot = time;
  }
  std::vector<Traversal> out;
  for (const auto& [key, t] : byKey) {
    if (std::all_of(t.at.begin(), t.at.end(), [](std::int64_t v) { return v != 0; }))
      out.push_back(t);
  }
  std::sort(out.begin(), out.end(),
            [](const Traversal& a, const Traversal& b) { return a.at[0] < b.at[0]; });
  return out;
}

// The value below which `fraction` of the samples lie, in microseconds.
double percentileMicroseconds(std::vector<std::int64_t> values, double fraction) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
  return static_cast<double>(values[at]) / 1000.0;
}

// Runs `count` 64-byte round trips through a traced tunnel and prints the median time of each
// leg of one round trip: the echo crosses the tunnel twice (there and back).
void printHopBreakdown(const std::filesystem::path& executable, int count) {
  const auto traceFile = std::filesystem::temp_directory_path() /
                         ("tamrel-hop-trace-" + std::to_string(::getpid()) + ".txt");
  std::vector<std::pair<std::int64_t, std::int64_t>> trips;
  {
    TunnelRun traced(executable, traceFile);
    if (traced.probe(600) != "started" || !traced.waitConnected())
      throw std::runtime_error("the traced link did not connect");
    {
      // Both ends close while the tunnel still carries their FINs.
      EchoServer server("10.7.0.2", tunnelPort);
      EchoClient client("10.7.0.2", "10.7.0.1", tunnelPort);
      for (int i = 0; i < 100; ++i) client.roundTrip(64);
      for (int i = 0; i < count; ++i) {
        const auto start = nanosecondsNow();
        if (!client.roundTrip(64)) throw std::runtime_error("a traced echo did not come back");
        trips.emplace_back(start, nanosecondsNow());
      }
    }
    traced.stopTunnel();
  }
  const auto traversals = readTrace(traceFile, 64);
  std::filesystem::remove(traceFile);

  // Legs of a round trip: the client to the tunnel, six hops there, the echo server, six hops
  // back, the tunnel to the client.
  constexpr int legs = 13;
  const std::array<const char*, legs> names = {
      "client send -> tunnel reads it from the interface",
      "  read -> sealed",
      "  sealed -> socket send done",
      "  send done -> the double's reply received",
      "  received -> opened",
      "  opened -> written to the interface",
      "interface -> echo server -> tunnel reads the echo",
      "  read -> sealed",
      "  sealed -> socket send done",
      "  send done -> the double's reply received",
      "  received -> opened",
      "  opened -> written to the interface",
      "interface -> the client has the echo",
  };
  std::array<std::vector<std::int64_t>, legs> samples;
  std::vector<std::int64_t> totals;
  std::size_t next = 0;
  for (const auto& [start, end] : trips) {
    while (next < traversals.size() && traversals[next].at[0] < start) ++next;
    if (next + 1 >= traversals.size()) break;
    const auto& there = traversals[next];
    const auto& back = traversals[next + 1];
    if (back.at[5] > end) continue;
    std::array<std::int64_t, 14> points = {start};
    for (int i = 0; i < 6; ++i) points[1 + i] = there.at[i];
    for (int i = 0; i < 6; ++i) points[7 + i] = back.at[i];
    points[13] = end;
    for (int leg = 0; leg < legs; ++leg) samples[leg].push_back(points[leg + 1] - points[leg]);
    totals.push_back(end - start);
    next += 2;
  }
  std::printf(
      "Where one 64-byte round trip through the tunnel waits (%zu round trips; microseconds):\n"
      "  %-52s %8s %8s\n",
      totals.size(), "", "median", "90%");
  for (int leg = 0; leg < legs; ++leg) {
    std::printf("  %-52s %8.1f %8.1f\n", names[leg], percentileMicroseconds(samples[leg], 0.5),
                percentileMicroseconds(samples[leg], 0.9));
  }
  std::printf("  %-52s %8.1f %8.1f\n", "round trip", percentileMicroseconds(totals, 0.5),
              percentileMicroseconds(totals, 0.9));
}

// --- The bulk goal: the tunnel beside the floor relay, in turns ------------------------------

// CPU time (user and system) that process `pid` has used so far, in seconds, or only its main
// thread (which runs its event loop); 0 when it cannot be read.
double cpuSeconds(pid_t pid, bool mainThread = false) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::ifstream stat(mainThread ? process + "/task/" + std::to_string(pid) + "/stat"
                                : process + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The fields after the command name, which is in parentheses and may hold spaces: state is
  // field 3, utime field 14 and stime field 15.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// MB/s of one 64 MiB transfer; 0 when it did not complete.
double bulkRate(const char* from, const char* to, std::uint16_t port) {
  const auto start = Clock::now();
  if (!bulkTransfer(from, to, port, bulkBytes)) return 0;
  return static_cast<double>(bulkBytes) / 1e6 /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// `runs` transfers through the tunnel and as many through the floor relay (10.9.2.2 to
// 10.9.2.1) and the lab-link floor relay (10.9.3.2 to 10.9.3.1), taking turns; prints the goal
// row. False when a transfer failed.
bool bulkBesideFloor(int runs) {
  std::vector<double> tunnel, floor, labFloor, tunnelCPU, loopCPU, labCPU;
  {
    std::uint16_t tunnelPort = 0, floorPort = 0, labFloorPort = 0;
    auto tunnelSink = bench::serverOnFreePort<SinkServer>("10.7.0.2", tunnelPort);
    auto floorSink = bench::serverOnFreePort<SinkServer>("10.9.2.2", floorPort);
    auto labFloorSink = bench::serverOnFreePort<SinkServer>("10.9.3.2", labFloorPort);
    for (int i = 0; i < runs; ++i) {
      const double cpuBefore = cpuSeconds(run->pid()), loopBefore = cpuSeconds(run->pid(), true),
                   labBefore = cpuSeconds(run->labPid());
      tunnel.push_back(bulkRate("10.7.0.2", "10.7.0.1", tunnelPort));
      const double mebibytes = static_cast<double>(bulkBytes >> 20);
      tunnelCPU.push_back((cpuSeconds(run->pid()) - cpuBefore) * 1e3 / mebibytes);
      loopCPU.push_back((cpuSeconds(run->pid(), true) - loopBefore) * 1e3 / mebibytes);
      labCPU.push_back((cpuSeconds(run->labPid()) - labBefore) * 1e3 / mebibytes);
      floor.push_back(bulkRate("10.9.2.2", "10.9.2.1", floorPort));
      labFloor.push_back(bulkRate("10.9.3.2", "10.9.3.1", labFloorPort));
      if (tunnel.back() <= 0 || floor.back() <= 0 || labFloor.back() <= 0) {
        std::printf("a bulk transfer did not complete (run %d)\n", i);
        return false;
      }
    }
  }
  const double t = bench::medianOf(tunnel), f = bench::medianOf(floor),
               l = bench::medianOf(labFloor), goal = 200.0;
  std::printf(
      "64 MiB bulk in turns (%d runs each): tunnel %.1f MB/s (%.1f to %.1f), floor relay that "
      "does no work under the same flow control %.1f MB/s (%.1f to %.1f), the same relay "
      "speaking the whole lab link and nothing else %.1f MB/s (%.1f to %.1f)\n",
      runs, t, *std::min_element(tunnel.begin(), tunnel.end()),
      *std::max_element(tunnel.begin(), tunnel.end()), f,
      *std::min_element(floor.begin(), floor.end()), *std::max_element(floor.begin(), floor.end()),
      l, *std::min_element(labFloor.begin(), labFloor.end()),
      *std::max_element(labFloor.begin(), labFloor.end()));
  // CPU time per MiB carried moves less with the machine's load than the rate does. The busiest
  // thread bounds the rate: at 100% of one core, 1,000 / (its figure) MiB/s.
  std::printf(
      "CPU time per MiB carried (medians of %d runs): tunnel process %.2f ms (%.2f to %.2f), of "
      "which its event loop's thread %.2f ms; lab double %.2f ms\n",
      runs, bench::medianOf(tunnelCPU), *std::min_element(tunnelCPU.begin(), tunnelCPU.end()),
      *std::max_element(tunnelCPU.begin(), tunnelCPU.end()), bench::medianOf(loopCPU),
      bench::medianOf(labCPU));
  char note[320];
  std::snprintf(note, sizeof note,
                "floor relay %.1f MB/s in the same run (the tunnel at %.0f%% of it), the relay "
                "speaking the lab link's protocol and nothing else %.1f MB/s (the tunnel at %.0f%% "
                "of it), medians of %d runs each taken in turns; load %.1f",
                f, 100.0 * t / f, l, 100.0 * t / l, runs, bench::loadAverage());
  bench::printGoalRow(bench::rows::kTunnelBulk, t, bench::atLeast(goal, " MB/s"), note);
  return true;
}

// The summary of the benchmarks: the echo and the bulk transfer beside loopback TCP.
void summarize(bench::SummaryReporter& r) {
  auto rate = [&r](const char* name) {
    const double s = r.seconds(name);
    return s > 0 ? 1.0 / s : 0.0;
  };
  const double tunnelEcho = rate("BM_TunnelEcho/64/real_time");
  const double loopbackEcho = rate("BM_LoopbackEcho/64/real_time");
  if (tunnelEcho > 0 && loopbackEcho > 0) {
    r.print(
        "64-byte echo: tunnel %.0f round trips/s, loopback %.0f/s: %.0f%% (goal: 40%% or more)\n",
        tunnelEcho, loopbackEcho, 100.0 * tunnelEcho / loopbackEcho);
  }
  const double megabytes = static_cast<double>(bulkBytes) / 1e6;
  const double tunnelBulk = rate("BM_TunnelBulk/iterations:3/real_time") * megabytes;
  const double loopbackBulk = rate("BM_LoopbackBulk/iterations:3/real_time") * megabytes;
  if (tunnelBulk > 0 || loopbackBulk > 0) {
    r.print(
        "64 MiB bulk, one flow: tunnel %.1f MB/s, loopback %.1f MB/s (goal: 100 MB/s or more)\n",
        tunnelBulk, loopbackBulk);
  }
  if (bulkPeakKilobytes >= 0) {
    r.print(
        "tunnel process peak resident memory during the bulk transfer: %.1f MB (goal: under 15 "
        "MB)\n",
        static_cast<double>(bulkPeakKilobytes) / 1024.0);
  }
  const auto drops = interfaceDrops();
  r.print(
      "TCP segments retransmitted in the run: %ld; packets the tunnel interface dropped: %ld "
      "on the way to the tunnel, %ld from it\n",
      tcpCounter("RetransSegs"), drops.sent, drops.received);
  r.print("tunnel process peak resident memory over the run: %.1f MB\n",
          static_cast<double>(run->peakResidentKilobytes()) / 1024.0);
  // The figures move with what else the machine runs: the tunnel's transfer is bound by one
  // core.
  std::ifstream loadavg("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  if (loadavg >> one >> five >> fifteen) {
    r.print("load average at the end of the run: %.2f %.2f %.2f\n", one, five, fifteen);
  }
}

// Everything after the flags: the floors' relays, the hop breakdown, the benchmarks and the bulk
// row; the status of the program.
int runAll(const std::filesystem::path& executable) {
  const auto& space = enterPrivateNetworkNamespace();
  if (!space.entered) {
    std::printf("bench-tunnel-link skipped: %s\n", space.reason.c_str());
    return 0;
  }
  // The floors' relay processes start before this process has threads.
  const auto floorRelay = std::make_unique<bench::NullRelay>(
      "10.9.2.2", "10.9.2.1", bench::flowControlledRelay, bench::reflectManyFromPeer);
  const auto labFloorRelay = std::make_unique<bench::NullRelay>(
      "10.9.3.2", "10.9.3.1", bench::labFlowControlledRelay, bench::labReflectManyFromPeer);
  printHopBreakdown(executable, 2000);
  run = std::make_unique<TunnelRun>(executable);
  if (run->probe(2000) != "started" || !run->waitConnected()) {
    std::printf("the lab link did not connect: %s\n", run->send("status").c_str());
    return 1;
  }
  bench::runSummarized(summarize);
  bool bulkRow = false;
  try {
    bulkRow = bulkBesideFloor(5);
  } catch (const std::exception& e) {
    std::printf("bench-tunnel-link: %s\n", e.what());
  }
  std::printf("tunnel status: %s\n", run->send("status").c_str());
  run.reset();
  return bulkRow ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return bench::runTunnelBench(argc, argv, runAll); }
