// The tunnel's packet rules over any bytes, checked against the header fields read here on their
// own: `reflected` accepts exactly the whole TCP/IPv4 packets of the local pair whose lengths
// agree, swaps their two addresses and changes nothing else (twice gives the packet back);
// `rejectionReason` names the first rule a refused packet breaks; `isAllowed` accepts only what
// `reflected` accepts, without options, within the MTU, from or to an ephemeral phone port.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "extensions/tunnel/local_packet.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

namespace packet = tamrel::LocalPacket;

struct Fields {
  std::span<const std::uint8_t> p;

  bool longEnough() const { return p.size() >= 40; }
  unsigned version() const { return p[0] >> 4; }
  std::size_t ipHeader() const { return std::size_t{p[0] & 0x0Fu} * 4; }
  std::size_t totalLength() const { return std::size_t{p[2]} * 256 + p[3]; }
  bool tcp() const { return p[9] == 6; }
  bool whole() const {
    const unsigned moreFragments = (p[6] >> 5) & 1;
    const unsigned offset = (unsigned{p[6]} & 0x1F) * 256 + p[7];
    return moreFragments == 0 && offset == 0;
  }
  bool from(const std::uint8_t (&a)[4]) const { return std::memcmp(&p[12], a, 4) == 0; }
  bool to(const std::uint8_t (&a)[4]) const { return std::memcmp(&p[16], a, 4) == 0; }
  bool phoneToRemote() const { return from(packet::phoneAddress) && to(packet::remoteAddress); }
  bool remoteToPhone() const { return from(packet::remoteAddress) && to(packet::phoneAddress); }
  unsigned port(std::size_t at) const { return unsigned{p[at]} * 256 + p[at + 1]; }
  std::size_t tcpHeader() const { return static_cast<std::size_t>(p[32] >> 4) * 4; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Fields f{bytes};

  const auto reflected = packet::reflected(bytes);
  const bool reflectable = f.longEnough() && f.version() == 4 && f.ipHeader() >= 20 &&
                           f.totalLength() == size && size >= f.ipHeader() + 20 && f.tcp() &&
                           f.whole() && (f.phoneToRemote() || f.remoteToPhone());
  FUZZ_CHECK(reflected.has_value() == reflectable);
  if (reflected) {
    FUZZ_CHECK(reflected->size() == size);
    FUZZ_CHECK(std::equal(bytes.begin() + 12, bytes.begin() + 16, reflected->begin() + 16));
    FUZZ_CHECK(std::equal(bytes.begin() + 16, bytes.begin() + 20, reflected->begin() + 12));
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.begin() + 12, reflected->begin()));
    FUZZ_CHECK(std::equal(bytes.begin() + 20, bytes.end(), reflected->begin() + 20));
    const auto back = packet::reflected(*reflected);
    FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  }

  const std::string_view reason = packet::rejectionReason(bytes);
  if (!f.longEnough() || f.version() != 4) {
    FUZZ_CHECK(reason == packet::reason::invalidIPv4);
  } else if (!f.tcp()) {
    FUZZ_CHECK(reason == packet::reason::notTCP);
  } else if (!f.whole()) {
    FUZZ_CHECK(reason == packet::reason::fragment);
  } else if (!f.phoneToRemote() && !f.remoteToPhone()) {
    FUZZ_CHECK(reason == packet::reason::outsideLocalPair);
  } else {
    FUZZ_CHECK(reason == packet::reason::invalidLength);
  }

  for (const bool incoming : {false, true}) {
    const bool allowed = packet::isAllowed(bytes, incoming);
    const bool expected = f.longEnough() && size <= packet::maximumPacketSize && f.version() == 4 &&
                          f.ipHeader() == 20 && f.tcp() && f.totalLength() == size && f.whole() &&
                          (incoming ? f.remoteToPhone() : f.phoneToRemote()) &&
                          f.port(incoming ? 22 : 20) >= 49152 && f.tcpHeader() >= 20 &&
                          size >= 20 + f.tcpHeader();
    FUZZ_CHECK(allowed == expected);
    if (allowed) FUZZ_CHECK(reflected.has_value());
  }
  return 0;
}
