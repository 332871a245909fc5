// The demo host: starts the loopback doubles and runs each deliverable against them, printing
// what happened. Deliverables join it as they are built.
#include <cstdio>

int main() {
  std::puts("tamrel demo: no deliverable is built yet; nothing to run.");
  return 0;
}
