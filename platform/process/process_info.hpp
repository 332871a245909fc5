#pragma once
// Process information the core reports: the thermal state of the machine. System uptime comes
// from platform/clock (clock::uptime()).

#include <functional>

namespace tamrel {

// How hot the machine runs, as the raw values the request log line carries.
enum class ThermalState : long { nominal = 0, fair = 1, serious = 2, critical = 3 };

namespace process_info {

// The current thermal state. By default read from the kernel's thermal zones
// (/sys/class/thermal): the hottest zone against its own trip points: at or above a "critical"
// trip is critical, "hot" serious, "passive" fair; no zones, or no readable ones, is nominal.
// The zones are read again at most once a second.
ThermalState thermalState();

// Replaces the source of thermalState(); an empty function restores the kernel's. For tests.
void setThermalStateSource(std::function<ThermalState()> source);

}  // namespace process_info
}  // namespace tamrel
