#pragma once
// Packets that a TUN device with offloads hands over. Each read of such a device starts with a
// virtio-net header (10 bytes, host byte order) that says whether the packet's transport
// checksum is still to be finished and whether the packet is a TCP segment larger than the
// interface's MTU, to be cut into segments of `gsoSize` payload bytes. Letting the kernel pass
// large segments saves it the cutting and this process a read for every packet.
//
// `splitOffloaded` turns one such read into the packets a device without offloads would have
// delivered: complete checksums, at most header + gsoSize bytes each. `coalesceSegments` does
// the reverse for packets going the other way: consecutive in-order TCP segments of one flow
// become one large segment behind a header that asks the kernel to treat it as the segments it
// was made of, so the receiving TCP handles one segment instead of dozens.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamrel {

struct VirtioNetHeader {
  static constexpr std::size_t size = 10;
  static constexpr std::uint8_t needsChecksum = 0x01;
  static constexpr std::uint8_t gsoNone = 0;
  static constexpr std::uint8_t gsoTCPv4 = 1;
  static constexpr std::uint8_t gsoECN = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = gsoNone;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;
};

// The header as the device expects it in front of a written packet: all zero (nothing to
// finish, nothing to cut).
inline constexpr std::uint8_t plainVirtioNetHeader[VirtioNetHeader::size] = {};

// Appends the packets of one read (header and packet) to `out`; returns how many. A read that
// is too short for its header, asks for a checksum outside the packet, or is a large segment
// that is not a well-formed IPv4 TCP packet gives none: the kernel's packets never look like
// that, and passing such a packet on half-finished would be worse than dropping it.
std::size_t splitOffloaded(std::span<const std::uint8_t> read,
                           std::vector<std::vector<std::uint8_t>>& out);

// One write to the device: the virtio-net header, then `head` (the packet itself, or the IP and
// TCP headers of a large segment), then the payloads of the segments it was made of, in order.
// The spans point into `head` and into the packets given to `coalesceSegments`.
struct CoalescedWrite {
  std::uint8_t header[VirtioNetHeader::size] = {};
  std::vector<std::uint8_t> head;
  std::vector<std::span<const std::uint8_t>> payloads;
  std::size_t segments = 1;
};

// Groups `packets` into writes. A run of IPv4 TCP segments of one flow (20-byte IP header, no
// fragment) merges when each continues the previous one: the same IP header fields other than
// length, identification and checksum, the same ports, acknowledgement, window and TCP options,
// a sequence number right after the previous payload, flags ACK alone (PSH allowed on the last
// of the run, which it ends), every payload but the last of the run exactly as long as the
// first, and at most 65,535 bytes in all. Packets of other flows may lie between the members of
// a run; any other packet of the run's own flow ends it. Everything else is written alone,
// unchanged, behind the plain header. Writes come in the order of their first packet, so a
// flow's packets keep their order. The large segment keeps the first segment's identification
// and the headers' other bytes; its TCP checksum holds the pseudo-header's sum for the kernel to
// finish.
std::vector<CoalescedWrite> coalesceSegments(const std::vector<std::vector<std::uint8_t>>& packets);

// The Internet checksum (RFC 1071) of `bytes` added to `sum`, not yet folded or complemented.
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// Folds a running sum to 16 bits and complements it.
std::uint16_t checksumFinish(std::uint32_t sum);

}  // namespace tamrel
