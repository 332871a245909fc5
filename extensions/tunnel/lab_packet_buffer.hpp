#pragma once
// The queue of plaintexts waiting to be sealed and sent to the lab server: a fixed ring of 256
// slots. At 64 waiting messages it asks the tunnel to stop reading from its interface; once the
// queue has drained to 16 it lets reading resume. A full ring drops the newest message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

class LabPacketBuffer {
 public:
  static constexpr std::size_t capacity = 256;
  // Largest message accepted: the largest plaintext the lab packet cipher seals.
  static constexpr std::size_t maximumMessageSize = 2049;
  // `paused` is set by the push that makes this many messages wait...
  static constexpr std::int64_t pauseThreshold = 64;
  // ...and cleared by the pop that leaves this many or fewer.
  static constexpr std::int64_t resumeThreshold = 16;

  // The oldest message, and whether taking it out cleared `paused`.
  struct Popped {
    std::vector<std::uint8_t> message;
    bool resumed = false;
  };

  // The flow counters by name: "queued", "queuePeak", "congestionDrops", "readPauses",
  // "readResumes".
  using Metrics = std::map<std::string, std::int64_t>;

  // Queues one message. False, with nothing changed, for an empty message or one longer than
  // `maximumMessageSize`; false, counted in `dropped`, when all slots are taken. A message is
  // accepted while `paused` is set: the flag only tells the tunnel to stop reading.
  bool push(std::vector<std::uint8_t> message);

  // Takes out the oldest message; nothing when the queue is empty.
  std::optional<Popped> pop();

  // Empties the queue and clears `paused`. `peak`, `dropped`, `pauses` and `resumes` survive, so
  // the metrics still describe the whole life of the link.
  void reset();

  bool accepting() const { return !paused; }

  Metrics stats() const;

  // The ring: waiting messages lie at head, head + 1, ... (mod 256), `count` of them.
  std::array<std::optional<std::vector<std::uint8_t>>, capacity> slots{};
  std::size_t head = 0;
  std::size_t tail = 0;
  std::int64_t count = 0;
  std::int64_t peak = 0;     // largest `count` ever reached
  std::int64_t dropped = 0;  // messages refused by a full ring
  std::int64_t pauses = 0;   // times `paused` went from false to true
  std::int64_t resumes = 0;  // times `paused` went from true to false
  bool paused = false;
};

}  // namespace tamrel
