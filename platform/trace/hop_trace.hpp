#pragma once
// Per-packet timestamps at the hops of a packet's way through the process, to find where a
// packet waits. Off unless started: then a mark costs one test of a flag. Once started, marks go
// into a buffer whose size is fixed at start (marks beyond it are not kept, so a trace never
// grows the process), and `finish` writes them to the file named at start, one line per mark:
//
//   <steady-clock nanoseconds> <hop name> <packet key, hex> <TCP payload bytes>
//
// The key is made of the bytes of an IPv4/TCP packet that a reflection of the packet keeps (IP
// identification, ports, sequence and acknowledgement numbers, total length), so a packet and
// its reflection share a key. The clock is the system's monotonic clock, which other processes
// of the machine read too.
//
//   hop_trace::start("/tmp/hops.txt", 1 << 16);
//   hop_trace::mark(hop_trace::Hop::tunRead, hop_trace::tag(packet));
//   hop_trace::finish();

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamrel::hop_trace {

enum class Hop : std::uint8_t {
  tunRead,        // read from the tunnel interface
  sealed,         // sealed for the lab server
  socketWritten,  // the socket reported the send done
  received,       // a message came back from the socket
  opened,         // opened and checked
  tunWritten,     // written to the tunnel interface
};

std::string_view name(Hop hop);

// A packet's identity for the trace; all zero while the trace is off.
struct Tag {
  std::uint64_t key = 0;
  std::uint32_t payload = 0;
};

namespace detail {
extern bool on;
Tag tagOf(std::span<const std::uint8_t> packet);
void record(Hop hop, Tag tag, std::int64_t nanoseconds);
std::int64_t now();
}  // namespace detail

inline bool enabled() noexcept {
  return detail::on;
}

// The tag of an IPv4/TCP packet (any other packet gets a tag of its first 8 bytes).
inline Tag tag(std::span<const std::uint8_t> packet) {
  return detail::on ? detail::tagOf(packet) : Tag{};
}

// The clock the marks use, in nanoseconds; 0 while the trace is off.
inline std::int64_t now() {
  return detail::on ? detail::now() : 0;
}

// Records that the packet of `tag` passed `hop` now (or at `nanoseconds`, read earlier with now()).
inline void mark(Hop hop, Tag tag) {
  if (detail::on) detail::record(hop, tag, detail::now());
}
inline void mark(Hop hop, Tag tag, std::int64_t nanoseconds) {
  if (detail::on) detail::record(hop, tag, nanoseconds);
}

// Starts keeping up to `capacity` marks for `path`. Not for use from two threads at once.
void start(std::string path, std::size_t capacity);
// Writes the kept marks to the file and turns the trace off; false when the file could not be
// written, errno then holding the system's cause. Nothing happens when the trace was not started.
bool finish();

}  // namespace tamrel::hop_trace
