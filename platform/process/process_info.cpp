#include "platform/process/process_info.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace tamrel::process_info {
namespace {

std::mutex sourceMutex;
std::function<ThermalState()> installed;

template <class T>
bool readValue(const std::filesystem::path& file, T& out) {
  std::ifstream in(file);
  return static_cast<bool>(in >> out);
}

// One zone's state: its temperature against each of its trip points.
ThermalState zoneState(const std::filesystem::path& zone) {
  long temperature = 0;
  if (!readValue(zone / "temp", temperature)) return ThermalState::nominal;
  ThermalState state = ThermalState::nominal;
  for (int trip = 0; trip < 32; ++trip) {
    std::string prefix = "trip_point_" + std::to_string(trip) + "_";
    std::string type;
    long limit = 0;
    if (!readValue(zone / (prefix + "type"), type) || !readValue(zone / (prefix + "temp"), limit))
      break;
    if (limit <= 0 || temperature < limit) continue;
    ThermalState reached = type == "critical"  ? ThermalState::critical
                           : type == "hot"     ? ThermalState::serious
                           : type == "passive" ? ThermalState::fair
                                               : ThermalState::nominal;
    state = std::max(state, reached);
  }
  return state;
}

ThermalState readKernelThermalState() {
  std::error_code error;
  ThermalState state = ThermalState::nominal;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/thermal", error)) {
    if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
    state = std::max(state, zoneState(entry.path()));
  }
  return state;
}

// The kernel's zones, read at most once a second: the state is asked for at every request the
// process completes, a read opens a few files per zone, and a machine's temperature moves over
// seconds. (The phone's own property costs nothing to read.)
ThermalState kernelThermalState() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::optional<Clock::time_point> readAt;
  static ThermalState last = ThermalState::nominal;
  std::lock_guard lock(mutex);
  const Clock::time_point now = Clock::now();
  if (!readAt || now - *readAt >= std::chrono::seconds(1)) {
    last = readKernelThermalState();
    readAt = now;
  }
  return last;
}

}  // namespace

ThermalState thermalState() {
  std::function<ThermalState()> source;
  {
    std::lock_guard lock(sourceMutex);
    source = installed;
  }
  return source ? source() : kernelThermalState();
}

void setThermalStateSource(std::function<ThermalState()> source) {
  std::lock_guard lock(sourceMutex);
  installed = std::move(source);
}

}  // namespace tamrel::process_info
