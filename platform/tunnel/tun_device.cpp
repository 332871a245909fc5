/*
 * Creates and configures a Linux TUN device. Names are checked before the kernel sees them, and
 * settings are parsed completely before any change is made. Configuration then runs in a fixed
 * order: /proc for IPv6, ioctls on a control socket for the MTU and the up flag, and rtnetlink
 * requests for addresses and routes. Every refusal is thrown as a tamrel::Error: `invalid` for
 * settings that do not parse, and `failed` for a step the system refused, carrying that step's
 * name and the strerror text.
 */
#include "platform/tunnel/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tamrel {
namespace {

// The default argument reads errno when `failed` is called, so it must be called before anything
// else can change errno; callers that close a descriptor first pass the saved value instead.
Error failed(std::string step, int error = errno) {
  return Error(tunnel_provider_error::domain, tunnel_provider_error::networkSettingsFailed,
               step + ": " + std::strerror(error));
}

Error invalid(std::string what) {
  return Error(tunnel_provider_error::domain, tunnel_provider_error::networkSettingsInvalid,
               "Invalid tunnel settings: " + what);
}

// inet_pton returns 1 only for a complete dotted quad; the result stays in network byte order, as
// rtnetlink attributes expect.
in_addr parseAddress(const std::string& text, const char* what) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) throw invalid(std::string(what) + " \"" + text + "\"");
  return address;
}

// The prefix length of a contiguous mask; invalid settings for a mask with holes.
int prefixLength(const std::string& text) {
  const std::uint32_t mask = ntohl(parseAddress(text, "subnet mask").s_addr);
  const int length = __builtin_popcount(mask);
  // A length of 0 is handled separately because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t contiguous = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  if (mask != contiguous) throw invalid("subnet mask \"" + text + "\" is not contiguous");
  return length;
}

// A small socket for interface ioctls, closed on scope exit.
struct ControlSocket {
  ControlSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd < 0) throw failed("control socket");
  }
  ~ControlSocket() { ::close(fd); }
  int fd;
};

// One rtnetlink request that asks for an acknowledgement; throws with `step` on a refusal.
class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) throw failed("netlink socket");
  }
  ~Netlink() { ::close(fd_); }

  void request(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t headerSize,
               const std::vector<std::uint8_t>& attributes, const std::string& step) {
    // Layout: the nlmsghdr and the family header, padded together to NLMSG_SPACE, followed by the
    // attributes, which are already padded by `attribute`.
    std::vector<std::uint8_t> message(NLMSG_SPACE(headerSize) + attributes.size());
    auto* nl = reinterpret_cast<nlmsghdr*>(message.data());
    nl->nlmsg_len = static_cast<std::uint32_t>(message.size());
    nl->nlmsg_type = type;
    nl->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    // Each request gets a new sequence number, so acknowledgements left over from an earlier
    // request are skipped below.
    nl->nlmsg_seq = ++sequence_;
    std::memcpy(NLMSG_DATA(nl), header, headerSize);
    std::memcpy(message.data() + NLMSG_SPACE(headerSize), attributes.data(), attributes.size());

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      throw failed(step);
    }
    // Reads until the kernel sends an NLMSG_ERROR carrying this sequence number. An error of 0 is
    // the acknowledgement; otherwise the kernel reports a negated errno, which is thrown.
    alignas(nlmsghdr) std::uint8_t reply[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, reply, sizeof reply, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw failed(step);
      }
      // NLMSG_NEXT lowers `n` by each message it passes, so NLMSG_OK stops at the end of what was
      // received.
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_seq != sequence_ || h->nlmsg_type != NLMSG_ERROR) continue;
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error != 0) throw failed(step, error);
        return;
      }
    }
  }

  // Appends one attribute (type, payload) to `out`, padded to the netlink alignment.
  static void attribute(std::vector<std::uint8_t>& out, std::uint16_t type, const void* data,
                        std::size_t size) {
    const std::size_t start = out.size();
    // resize zero-fills the padding; rta_len counts the header and payload but not the padding.
    out.resize(start + RTA_SPACE(size));
    auto* rta = reinterpret_cast<rtattr*>(out.data() + start);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
  }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

}  // namespace

// Checks run in order and the first problem found is returned. For example, "a b" gives "holds a
// space" before any "%" is looked at.
std::optional<std::string> interfaceNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() >= IFNAMSIZ) return "is longer than " + std::to_string(IFNAMSIZ - 1) + " bytes";
  if (name == "." || name == "..") return "is \".\" or \"..\"";
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') return "holds a space";
    if (byte < 0x20 || byte > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      return std::string("holds byte ") + hex + ", not printable ASCII";
    }
    if (c == '/' || c == ':') return std::string("holds \"") + c + "\"";
  }
  // The kernel numbers a name with one "%d" and refuses any other "%".
  const std::size_t percent = name.find('%');
  // Examples: "tun%d%d" fails on the second "%", "tun%x" fails because it is not "%d", and a
  // trailing "tun%" fails because its two-byte substring is just "%".
  if (percent != std::string_view::npos &&
      (name.substr(percent, 2) != "%d" || name.find('%', percent + 1) != std::string_view::npos))
    return "holds \"%\" other than one \"%d\"";
  return std::nullopt;
}

TunDevice::TunDevice(std::string_view nameTemplate) {
  if (std::optional<std::string> problem = interfaceNameProblem(nameTemplate))
    throw invalid("interface name " + *problem);
  // Non-blocking, so that reads through the packet flow never stall the event loop.
  fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw failed("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The name is at most IFNAMSIZ - 1 bytes and the request is zero-initialized, so ifr_name stays
  // NUL-terminated.
  std::memcpy(request.ifr_name, nameTemplate.data(), nameTemplate.size());
  if (::ioctl(fd_, TUNSETIFF, &request) < 0) {
    // errno is saved first because close may change it.
    const int error = errno;
    ::close(fd_);
    throw failed("create TUN device", error);
  }
  // The kernel writes back the name it chose, for example "tamrel0" for "tamrel%d".
  name_ = request.ifr_name;
  // Unfinished checksums and TCP segments up to 64 KiB may come through; the packet flow
  // finishes and cuts them. A kernel that refuses sends finished packets of at most the MTU,
  // still behind the header.
  const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4;
  // A refusal is not an error; reads then carry finished packets, and offloads() reports false.
  offloads_ = ::ioctl(fd_, TUNSETOFFLOAD, offloads) == 0;
}

TunDevice::~TunDevice() { ::close(fd_); }

// if_nametoindex returns 0 when no interface has this name.
int TunDevice::index() const { return static_cast<int>(::if_nametoindex(name_.c_str())); }

void TunDevice::apply(const PacketTunnelNetworkSettings& settings) {
  // Check everything before changing anything.
  struct Address { in_addr address; int prefix; };
  std::vector<Address> addresses;
  std::vector<Address> routes;
  // The remote address is only checked for parsing; nothing below configures it.
  if (!settings.tunnelRemoteAddress.empty()) parseAddress(settings.tunnelRemoteAddress, "remote address");
  // 68 is the smallest MTU that IPv4 allows; 65535 is the largest an IPv4 packet length can
  // express.
  if (settings.mtu && (*settings.mtu < 68 || *settings.mtu > 65535)) throw invalid("MTU out of range");
  if (const auto& v4 = settings.ipv4Settings) {
    if (v4->addresses.size() != v4->subnetMasks.size()) throw invalid("one subnet mask per address");
    if (!v4->excludedRoutes.empty()) throw invalid("excluded routes are not supported");
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      // Addresses and masks are paired by position.
      addresses.push_back({parseAddress(v4->addresses[i], "address"), prefixLength(v4->subnetMasks[i])});
    }
    for (const auto& route : v4->includedRoutes) {
      routes.push_back({parseAddress(route.destinationAddress, "route destination"),
                        prefixLength(route.destinationSubnetMask)});
    }
  }

  // IPv6 off before the interface comes up, so it never gets a link-local address. A kernel
  // without IPv6 has no such switch and nothing to turn off.
  {
    // A missing file (a kernel without IPv6) leaves the stream closed and the step is skipped;
    // only a failed write throws.
    std::ofstream ipv6("/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6");
    if (ipv6) {
      ipv6 << "1\n";
      ipv6.flush();
      if (!ipv6) throw failed("disable IPv6 on " + name_);
    }
  }

  ControlSocket control;
  ifreq request{};
  std::memcpy(request.ifr_name, name_.data(), name_.size());
  if (settings.mtu) {
    request.ifr_mtu = *settings.mtu;
    if (::ioctl(control.fd, SIOCSIFMTU, &request) < 0) throw failed("set MTU of " + name_);
  }

  const int interfaceIndex = index();
  if (interfaceIndex == 0) throw failed("find " + name_);
  Netlink netlink;
  for (const auto& a : addresses) {
    // Without IFA_F_NOPREFIXROUTE the kernel would add a route to the whole subnet; the
    // interface gets exactly the routes the settings include.
    ifaddrmsg header{};
    header.ifa_family = AF_INET;
    header.ifa_prefixlen = static_cast<unsigned char>(a.prefix);
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = static_cast<unsigned>(interfaceIndex);
    std::vector<std::uint8_t> attributes;
    Netlink::attribute(attributes, IFA_LOCAL, &a.address, sizeof a.address);
    Netlink::attribute(attributes, IFA_ADDRESS, &a.address, sizeof a.address);
    const std::uint32_t flags = IFA_F_NOPREFIXROUTE;
    Netlink::attribute(attributes, IFA_FLAGS, &flags, sizeof flags);
    // NLM_F_REPLACE lets a second apply with the same address succeed instead of failing because
    // the address exists.
    netlink.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &header, sizeof header, attributes,
                    "add address to " + name_);
  }

  // Reads the current flags so that setting IFF_UP keeps the others; the request still holds the
  // interface name.
  if (::ioctl(control.fd, SIOCGIFFLAGS, &request) < 0) throw failed("read flags of " + name_);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.fd, SIOCSIFFLAGS, &request) < 0) throw failed("bring " + name_ + " up");

  for (const auto& r : routes) {
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = static_cast<unsigned char>(r.prefix);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    // Link scope with RTA_OIF and no gateway: destinations in the route are reached directly
    // through the tunnel interface. NLM_F_REPLACE makes a repeated route succeed.
    header.rtm_scope = RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    std::vector<std::uint8_t> attributes;
    Netlink::attribute(attributes, RTA_DST, &r.address, sizeof r.address);
    const std::uint32_t oif = static_cast<std::uint32_t>(interfaceIndex);
    Netlink::attribute(attributes, RTA_OIF, &oif, sizeof oif);
    netlink.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &header, sizeof header,
                    attributes, "add route through " + name_);
  }
}

}  // namespace tamrel
