#pragma once
// Which mapping of the test process holds an address, for tests of where memory lives.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tamrel::testing {

// The line of /proc/self/maps whose range holds `address` (range, permissions, offset, device,
// inode and name: "/memfd:NAME (deleted)" for a memory file), or "" when none does.
inline std::string mappingLine(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> from >> dash >> to;
    if (at >= from && at < to) return line;
  }
  return "";
}

}  // namespace tamrel::testing
