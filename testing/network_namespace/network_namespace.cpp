/*
 * Creates the process's private network namespace in three checked steps (a usable TUN device,
 * unshare, loopback up), stopping at the first failure with its reason, then sets the local port
 * range. The function-local static runs all of this once per process.
 */
#include "testing/network_namespace/network_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace tamrel {
namespace {

NetworkNamespace enter() {
  NetworkNamespace result;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    result.reason = std::string("no usable /dev/net/tun: ") + std::strerror(errno);
    return result;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    result.reason = std::string("cannot make a network namespace (unshare CLONE_NEWNET): ") +
                    std::strerror(errno) + "; run as root or with CAP_NET_ADMIN";
    return result;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  // SIOCSIFFLAGS replaces every flag, so the current flags are read first and IFF_UP is added to
  // them.
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // errno is saved before close, which may change it; it holds the error from whichever of socket
  // or the two ioctl calls failed.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!up) {
    result.reason = std::string("cannot bring lo up in the new namespace: ") + std::strerror(error);
    return result;
  }
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "49152 60999\n";
  result.entered = true;
  return result;
}

}  // namespace

const NetworkNamespace& enterPrivateNetworkNamespace() {
  static const NetworkNamespace result = enter();
  return result;
}

}  // namespace tamrel
