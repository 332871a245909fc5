/*
 * Keeps the trace's state in file-scope variables: the output path, a vector of marks reserved to
 * a fixed capacity by start, and the flag that the header's inline functions test before calling
 * in here. tagOf turns a packet into a key and a payload size, record appends a mark only while
 * the vector has spare capacity, and finish writes each mark as one text line, turns the trace off
 * and releases the buffer. Marks are kept only between start and finish.
 */
#include "platform/trace/hop_trace.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

namespace tamrel::hop_trace {
namespace {

struct Mark {
  std::int64_t nanoseconds;
  std::uint64_t key;
  std::uint32_t payload;
  Hop hop;
};

std::string file;
std::vector<Mark> marks;

std::uint32_t bigEndian(std::span<const std::uint8_t> p, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[at + i];
  return v;
}

}  // namespace

namespace detail {

bool on = false;

Tag tagOf(std::span<const std::uint8_t> packet) {
  Tag tag;
  // The low nibble of the first byte counts 32-bit words, so 0x45 gives 20 bytes; an empty packet
  // gets 0 so that packet[0] is never read.
  const std::size_t ipHeader = packet.empty() ? 0 : static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  // Anything but IPv4 carrying TCP (protocol 6) with a whole IP header and 20 TCP bytes falls back
  // to a key of up to its first 8 bytes, big-endian, with payload 0.
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != 6 || ipHeader < 20 ||
      packet.size() < ipHeader + 20) {
    for (std::size_t i = 0; i < packet.size() && i < 8; ++i) tag.key = (tag.key << 8) | packet[i];
    return tag;
  }
  const auto tcp = packet.subspan(ipHeader);
  const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  // The IP total length, bytes 2 and 3.
  const std::uint32_t total = bigEndian(packet, 2, 2);
  // FNV-1a over the fields a reflection keeps.
  std::uint64_t h = 14695981039346656037ull;
  // Feeds each 32-bit field in a byte at a time, lowest byte first.
  auto mix = [&h](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(bigEndian(packet, 4, 2));  // identification
  mix(bigEndian(tcp, 0, 4));     // both ports
  mix(bigEndian(tcp, 4, 4));     // sequence
  mix(bigEndian(tcp, 8, 4));     // acknowledgement
  mix(total);
  tag.key = h;
  // For example, total 1500 with a 20-byte IP header and a 32-byte TCP header gives 1448; a total
  // no larger than the headers gives 0 instead of wrapping.
  tag.payload =
      total > ipHeader + tcpHeader ? static_cast<std::uint32_t>(total - ipHeader - tcpHeader) : 0;
  return tag;
}

void record(Hop hop, Tag tag, std::int64_t nanoseconds) {
  // The capacity was reserved by start, so the vector never reallocates: once it is full, later
  // marks are dropped.
  if (marks.size() < marks.capacity()) marks.push_back({nanoseconds, tag.key, tag.payload, hop});
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

std::string_view name(Hop hop) {
  switch (hop) {
    case Hop::tunRead:
      return "tun_read";
    case Hop::sealed:
      return "sealed";
    case Hop::socketWritten:
      return "socket_written";
    case Hop::received:
      return "received";
    case Hop::opened:
      return "opened";
    case Hop::tunWritten:
      return "tun_written";
  }
  return "?";
}

void start(std::string path, std::size_t capacity) {
  file = std::move(path);
  marks.clear();
  // The flag is set only after this reserve, because record measures fullness against the
  // capacity.
  marks.reserve(capacity);
  detail::on = true;
}

bool finish() {
  if (!detail::on) return true;
  // Turned off before writing, so that marks made from here on are not recorded.
  detail::on = false;
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) return false;
  for (const auto& m : marks) {
    std::fprintf(out, "%lld %s %016llx %u\n", static_cast<long long>(m.nanoseconds),
                 std::string(name(m.hop)).c_str(), static_cast<unsigned long long>(m.key),
                 m.payload);
  }
  const bool ok = std::fclose(out) == 0;
  // Kept because freeing the buffer below may change errno.
  const int cause = errno;
  // Swapping with an empty vector releases the reserved memory, which clear would keep.
  std::vector<Mark>().swap(marks);
  errno = cause;  // the cause of a failure, for the message that names the file
  return ok;
}

}  // namespace tamrel::hop_trace
