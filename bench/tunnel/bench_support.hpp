#pragma once
// What the tunnel benchmarks share besides their relays: their command line (the tunnel program
// and Google Benchmark's flags), and medians.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/summary_reporter.hpp"

namespace tamrel::bench {

// TamrelLocalAutomation of the same build tree, or the first argument when it is not a
// benchmark flag (taken off the arguments).
inline std::filesystem::path tunnelExecutable(int& argc, char**& argv) {
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                     "../../hosts/local_automation/TamrelLocalAutomation";
  if (argc > 1 && argv[1][0] != '-') {
    executable = argv[1];
    --argc;
    ++argv;
  }
  return executable;
}

// The whole of a tunnel benchmark program: the tunnel's path and Google Benchmark's flags first
// (64 for a flag that is not understood, and a path that names no program fails), then
// `body(path)`, whose status ends the program; a failure ends it with one line (1).
inline int runTunnelBench(int argc, char** argv,
                          const std::function<int(const std::filesystem::path&)>& body) {
  const std::string program = programName(argv[0]);
  const std::filesystem::path executable = tunnelExecutable(argc, argv);
  if (!initialize(argc, argv)) return cli::exitUsage;
  return guarded(program, [&] {
    cli::requireProgram(executable);
    return body(executable);
  });
}

// A `Server` (constructed from an address and a port; throws std::runtime_error when it cannot
// listen) on the highest port from 60,999 down that it can have, and that port. The tunnel's
// packet rules want ports of 49,152 and up, where this namespace's outgoing connections take
// theirs too: a fixed port may still be held by an earlier connection's end.
template <class Server>
std::unique_ptr<Server> serverOnFreePort(const char* address, std::uint16_t& port) {
  for (port = 60999; port > 60900; --port) {
    try {
      return std::make_unique<Server>(address, port);
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error(std::string("no free port to listen on at ") + address);
}

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tamrel::bench
