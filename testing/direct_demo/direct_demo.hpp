#pragma once
// The direct transport's part of the demo: the service double on loopback, a test device's
// connection record in a throwaway keychain (as the host app writes it after pairing), device
// enrollment, and one workspace request over the private RPC. Prints what happened to `out`;
// returns 0 on success.

#include <cstdio>

namespace tamrel {

int runDirectTransportDemo(std::FILE* out);

}  // namespace tamrel
