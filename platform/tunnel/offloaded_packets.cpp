#include "platform/tunnel/offloaded_packets.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tamrel {
namespace {

constexpr std::uint8_t tcpFIN = 0x01;
constexpr std::uint8_t tcpPSH = 0x08;
constexpr std::uint8_t tcpCWR = 0x80;
constexpr std::uint8_t protocolTCP = 6;

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t read32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
  write16(p, static_cast<std::uint16_t>(v >> 16));
  write16(p + 2, static_cast<std::uint16_t>(v));
}

VirtioNetHeader parseHeader(const std::uint8_t* p) {
  VirtioNetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  std::memcpy(&h.headerLength, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.checksumStart, p + 6, 2);
  std::memcpy(&h.checksumOffset, p + 8, 2);
  return h;
}

// Finishes a transport checksum that the kernel left partial: the field holds the
// pseudo-header's sum, and the checksum covers everything from `start` to the end.
bool finishPartialChecksum(std::vector<std::uint8_t>& packet, std::size_t start,
                           std::size_t offset) {
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  const std::uint16_t sum = checksumFinish(checksumAdd(0, std::span(packet).subspan(start)));
  write16(packet.data() + start + offset, sum);
  return true;
}

// Cuts one large IPv4 TCP segment into segments of at most `gsoSize` payload bytes, each with
// its own length, identification, sequence number, flags and both checksums.
std::size_t cutTCPv4(std::span<const std::uint8_t> packet, std::size_t gsoSize,
                     std::vector<std::vector<std::uint8_t>>& out) {
  if (gsoSize == 0 || packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != protocolTCP) {
    return 0;
  }
  const std::size_t ipLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (ipLength < 20 || packet.size() < ipLength + 20) return 0;
  const std::size_t tcpLength = static_cast<std::size_t>(packet[ipLength + 12] >> 4) * 4;
  const std::size_t headers = ipLength + tcpLength;
  if (tcpLength < 20 || packet.size() < headers) return 0;

  const std::size_t payload = packet.size() - headers;
  const std::size_t count = std::max<std::size_t>(1, (payload + gsoSize - 1) / gsoSize);
  const std::uint16_t identification = read16(packet.data() + 4);
  const std::uint32_t sequence = read32(packet.data() + ipLength + 4);
  const std::uint8_t flags = packet[ipLength + 13];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = i * gsoSize;
    const std::size_t length = std::min(gsoSize, payload - std::min(from, payload));
    auto& segment = out.emplace_back(headers + length);
    std::memcpy(segment.data(), packet.data(), headers);
    std::memcpy(segment.data() + headers, packet.data() + headers + from, length);

    std::uint8_t* ip = segment.data();
    write16(ip + 2, static_cast<std::uint16_t>(segment.size()));
    write16(ip + 4, static_cast<std::uint16_t>(identification + i));
    write16(ip + 10, 0);
    write16(ip + 10, checksumFinish(checksumAdd(0, std::span(segment).first(ipLength))));

    std::uint8_t* tcp = ip + ipLength;
    write32(tcp + 4, sequence + static_cast<std::uint32_t>(from));
    std::uint8_t segmentFlags = flags;
    if (i + 1 < count) segmentFlags &= static_cast<std::uint8_t>(~(tcpFIN | tcpPSH));
    if (i > 0) segmentFlags &= static_cast<std::uint8_t>(~tcpCWR);
    tcp[13] = segmentFlags;
    write16(tcp + 16, 0);
    // Pseudo-header: both addresses, the protocol and the TCP length.
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocolTCP;
    write16(pseudo + 10, static_cast<std::uint16_t>(tcpLength + length));
    const std::uint32_t sum =
        checksumAdd(checksumAdd(0, pseudo), std::span(segment).subspan(ipLength));
    write16(tcp + 16, checksumFinish(sum));
  }
  return count;
}

// The fields of a segment that may join a large segment; nothing when the packet cannot.
struct Segment {
  std::size_t headers = 0;  // IP and TCP headers
  std::size_t payload = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
};

constexpr std::uint8_t tcpACK = 0x10;
constexpr std::size_t largestSegment = 65535;

std::optional<Segment> mergeable(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != protocolTCP || read16(p.data() + 2) != p.size() ||
      (p[6] & 0x3F) != 0 || p[7] != 0) {
    return std::nullopt;
  }
  const std::size_t tcpLength = static_cast<std::size_t>(p[32] >> 4) * 4;
  Segment s;
  s.headers = 20 + tcpLength;
  s.flags = p[33];
  if (tcpLength < 20 || p.size() <= s.headers || (s.flags & ~(tcpACK | tcpPSH)) != 0 ||
      !(s.flags & tcpACK) || (p[32] & 0x0F) != 0) {
    return std::nullopt;
  }
  s.payload = p.size() - s.headers;
  s.sequence = read32(p.data() + 24);
  return s;
}

// Whether `next` continues the run that `first` began and `last` ends.
bool continues(std::span<const std::uint8_t> first, const Segment& firstSegment,
               const Segment& last, std::size_t runBytes, std::span<const std::uint8_t> next,
               const Segment& nextSegment) {
  if (nextSegment.headers != firstSegment.headers || last.payload != firstSegment.payload ||
      (last.flags & tcpPSH) || nextSegment.payload > firstSegment.payload ||
      nextSegment.sequence != last.sequence + static_cast<std::uint32_t>(last.payload) ||
      runBytes + nextSegment.payload > largestSegment) {
    return false;
  }
  // IP: version, header length and type of service; flags, time to live and protocol;
  // addresses. TCP: ports, acknowledgement, data offset; window, urgent pointer and options.
  auto same = [&](std::size_t from, std::size_t to) {
    return std::equal(first.begin() + static_cast<long>(from),
                      first.begin() + static_cast<long>(to),
                      next.begin() + static_cast<long>(from));
  };
  return same(0, 2) && same(6, 10) && same(12, 24) && same(28, 33) && same(34, 36) &&
         same(38, firstSegment.headers);
}

// The header for a large segment made of `segments` pieces of `gsoSize` payload bytes.
void largeSegmentHeader(CoalescedWrite& write, std::size_t headers, std::size_t gsoSize) {
  auto put16 = [&](std::size_t at, std::size_t v) {
    const auto value = static_cast<std::uint16_t>(v);
    std::memcpy(write.header + at, &value, 2);  // host byte order, as the device reads it
  };
  write.header[0] = VirtioNetHeader::needsChecksum;
  write.header[1] = VirtioNetHeader::gsoTCPv4;
  put16(2, headers);
  put16(4, gsoSize);
  put16(6, 20);
  put16(8, 16);
}

}  // namespace

std::vector<CoalescedWrite> coalesceSegments(
    const std::vector<std::vector<std::uint8_t>>& packets) {
  // A run under way: the write it fills, the packets it holds, and its last segment.
  struct Run {
    std::size_t write;
    std::vector<std::size_t> members;
    Segment first;
    Segment last;
    std::size_t bytes;
  };
  std::vector<CoalescedWrite> writes;
  std::vector<Run> open;  // at most one per flow
  std::vector<Run> closed;
  auto sameFlow = [&](const Run& run, std::span<const std::uint8_t> p) {
    const auto& q = packets[run.members.front()];
    return std::equal(q.begin() + 12, q.begin() + 24, p.begin() + 12);
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& packet = packets[i];
    const bool tcp = packet.size() >= 40 && (packet[0] >> 4) == 4 && packet[9] == protocolTCP;
    auto run = tcp ? std::find_if(open.begin(), open.end(),
                                  [&](const Run& r) { return sameFlow(r, packet); })
                   : open.end();
    const auto segment = mergeable(packet);
    if (run != open.end() && segment &&
        continues(packets[run->members.front()], run->first, run->last, run->bytes, packet,
                  *segment)) {
      run->members.push_back(i);
      run->bytes += segment->payload;
      run->last = *segment;
      continue;
    }
    // Another packet of the flow ends its run: what comes later goes after it.
    if (run != open.end()) {
      closed.push_back(std::move(*run));
      open.erase(run);
    }
    writes.emplace_back().head = packet;
    if (segment) open.push_back({writes.size() - 1, {i}, *segment, *segment, packet.size()});
  }
  closed.insert(closed.end(), std::make_move_iterator(open.begin()),
                std::make_move_iterator(open.end()));
  for (const Run& run : closed) {
    if (run.members.size() < 2) continue;
    CoalescedWrite& write = writes[run.write];
    const std::size_t headers = run.first.headers;
    write.segments = run.members.size();
    write.head.resize(headers);
    std::uint8_t* ip = write.head.data();
    write16(ip + 2, static_cast<std::uint16_t>(run.bytes));
    write16(ip + 10, 0);
    write16(ip + 10, checksumFinish(checksumAdd(0, std::span(write.head).first(20))));
    // The last segment's flags (PSH, when it ends the run with one).
    ip[33] = run.last.flags;
    // The pseudo-header's sum, not complemented: the kernel adds the rest.
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocolTCP;
    write16(pseudo + 10, static_cast<std::uint16_t>(run.bytes - 20));
    write16(ip + 36, static_cast<std::uint16_t>(~checksumFinish(checksumAdd(0, pseudo))));
    largeSegmentHeader(write, headers, run.first.payload);
    for (const std::size_t k : run.members) {
      write.payloads.push_back(std::span(packets[k]).subspan(headers));
    }
  }
  return writes;
}

std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  std::uint64_t total = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) total += read16(bytes.data() + i);
  if (i < bytes.size()) total += std::uint32_t{bytes[i]} << 8;
  while (total >> 32) total = (total & 0xFFFFFFFF) + (total >> 32);
  return static_cast<std::uint32_t>(total);
}

std::uint16_t checksumFinish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::size_t splitOffloaded(std::span<const std::uint8_t> read,
                           std::vector<std::vector<std::uint8_t>>& out) {
  if (read.size() < VirtioNetHeader::size) return 0;
  const VirtioNetHeader header = parseHeader(read.data());
  const auto packet = read.subspan(VirtioNetHeader::size);
  const std::uint8_t gso = header.gsoType & static_cast<std::uint8_t>(~VirtioNetHeader::gsoECN);
  if (gso == VirtioNetHeader::gsoTCPv4) return cutTCPv4(packet, header.gsoSize, out);
  if (gso != VirtioNetHeader::gsoNone || packet.empty()) return 0;
  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  if ((header.flags & VirtioNetHeader::needsChecksum) &&
      !finishPartialChecksum(copy, header.checksumStart, header.checksumOffset)) {
    return 0;
  }
  out.push_back(std::move(copy));
  return 1;
}

}  // namespace tamrel
