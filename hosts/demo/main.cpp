// The demo host: starts the loopback doubles and runs each deliverable against them, printing
// what happened. Deliverables join it as they are built.
#include <cstdio>

#include "testing/direct_demo/direct_demo.hpp"

int main() {
  return tamrel::runDirectTransportDemo(stdout);
}
