// The demo host: starts the loopback doubles and runs each deliverable against them, printing
// what happened. Deliverables join it as they are built.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "hosts/host_app/host_app.hpp"
#include "testing/direct_demo/direct_demo.hpp"

extern char** environ;

namespace {

// The tunnel runs as a program of its own: it makes a network namespace, which must happen
// before its process starts any thread.
int runTunnelDemo() {
  std::fflush(stdout);
  char program[] = TAMREL_TUNNEL_DEMO;
  char* argv[] = {program, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) {
    std::puts("tunnel demo: cannot start " TAMREL_TUNNEL_DEMO);
    return 1;
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  const int direct = tamrel::runDirectTransportDemo(stdout);
  const int hostApp = tamrel::runHostAppDemo(stdout);
  const int tunnel = runTunnelDemo();
  return direct != 0 ? direct : hostApp != 0 ? hostApp : tunnel;
}
