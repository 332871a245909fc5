#pragma once
// What the tunnel benchmarks share besides their relays: where the tunnel program is, medians
// and the machine's load.

#include <algorithm>
#include <filesystem>
#include <fstream>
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

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The load average over the last minute: the figures move with what else the machine runs.
inline double loadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace tamrel::bench
