#include "platform/process/process_info.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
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

ThermalState kernelThermalState() {
  std::error_code error;
  ThermalState state = ThermalState::nominal;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/thermal", error)) {
    if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
    state = std::max(state, zoneState(entry.path()));
  }
  return state;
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
