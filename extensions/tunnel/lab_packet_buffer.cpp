/*
 * Implements the ring: push writes at tail and pop takes from head, both advanced modulo 256.
 * count, the pause flag and the lifetime counters track the flow that stats reports.
 */
#include "extensions/tunnel/lab_packet_buffer.hpp"

#include <algorithm>
#include <utility>

namespace tamrel {
namespace {

// Masking with 0xFF wraps 255 to 0, which matches the ring only because capacity is 256.
std::size_t advanced(std::size_t index) { return (index + 1) & 0xFF; }

}  // namespace

bool LabPacketBuffer::push(std::vector<std::uint8_t> message) {
  if (message.empty() || message.size() > maximumMessageSize) return false;
  // Size is checked first, so an oversized message is refused without counting as a drop.
  if (count >= static_cast<std::int64_t>(capacity)) {
    ++dropped;
    return false;
  }
  slots[tail] = std::move(message);
  tail = advanced(tail);
  count += 1;
  peak = std::max(peak, count);
  // Only the transition is counted: pushes past 64 while paused leave pauses unchanged.
  if (count >= pauseThreshold && !paused) {
    paused = true;
    ++pauses;
  }
  return true;
}

std::optional<LabPacketBuffer::Popped> LabPacketBuffer::pop() {
  if (count == 0 || !slots[head]) return std::nullopt;
  Popped popped{std::move(*slots[head]), false};
  slots[head].reset();
  head = advanced(head);
  count -= 1;
  // With 64 waiting, the 48th pop leaves 16 and reports resumed.
  if (paused && count <= resumeThreshold) {
    paused = false;
    ++resumes;
    popped.resumed = true;
  }
  return popped;
}

void LabPacketBuffer::reset() {
  // Clearing the slots keeps old messages from being popped after the reset.
  for (auto& slot : slots) slot.reset();
  head = 0;
  tail = 0;
  count = 0;
  paused = false;
}

LabPacketBuffer::Metrics LabPacketBuffer::stats() const {
  return {
      {"queued", count},
      {"queuePeak", peak},
      {"congestionDrops", dropped},
      {"readPauses", pauses},
      {"readResumes", resumes},
  };
}

}  // namespace tamrel
