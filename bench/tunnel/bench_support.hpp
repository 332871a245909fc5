#pragma once
// What the tunnel benchmarks share besides their relays: where the tunnel program is, and
// medians.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
