#pragma once
// Puts the calling process into a network namespace of its own, so that tests, benchmarks and
// the demo can make TUN devices, addresses and routes that no other process sees and that no
// packet leaves. Call it before the process starts any thread: unshare(CLONE_NEWNET) moves only
// the calling thread, and threads made before would stay outside.
//
//   static const auto kNamespace = tamrel::enterPrivateNetworkNamespace();   // at static init
//   if (!kNamespace.entered) GTEST_SKIP() << kNamespace.reason;

#include <string>

namespace tamrel {

struct NetworkNamespace {
  bool entered = false;
  // Why the namespace could not be made (no privilege, no TUN device...); empty when entered.
  std::string reason;
};

// Enters a new network namespace once per process (later calls return the first outcome),
// brings its loopback interface up, and makes outgoing TCP connections take local ports from
// 49,152 up, where the tunnel's lab filter expects the phone's ports. Never throws.
const NetworkNamespace& enterPrivateNetworkNamespace();

}  // namespace tamrel
