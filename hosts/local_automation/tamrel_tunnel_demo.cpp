// The tunnel's part of the demo: in a network namespace of its own, runs TamrelLocalAutomation
// against the lab-server double, sends the host app's "server_probe" command, carries a TCP echo
// through the tunnel, and prints the status reply. Where no namespace can be made it says why
// and exits 0 without running.
//
//   tamrel-tunnel-demo [path/to/TamrelLocalAutomation]   (default: next to this program)

#include <unistd.h>

#include <filesystem>
#include <iomanip>
#include <iostream>

#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;
  // First, before any thread.
  const auto& space = enterPrivateNetworkNamespace();
  if (!space.entered) {
    std::cout << "tunnel demo skipped: " << space.reason << std::endl;
    return 0;
  }
  const std::filesystem::path executable =
      argc > 1
          ? std::filesystem::path(argv[1])
          : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "TamrelLocalAutomation";
  try {
    TunnelRun run(executable);
    std::cout << "tunnel up (pid " << run.pid() << "), status: " << run.send("status") << "\n";
    std::cout << "server_probe: " << run.probe() << "\n";
    if (!run.waitConnected()) {
      std::cout << "the lab link did not connect; status: " << run.send("status") << std::endl;
      return 1;
    }
    EchoServer server("10.7.0.2", 49152);
    EchoClient client("10.7.0.2", "10.7.0.1", 49152);
    int ok = 0;
    for (std::size_t size : {16, 512, 1200, 4000}) ok += client.roundTrip(size) ? 1 : 0;
    std::cout << "TCP echo 10.7.0.2 -> 10.7.0.1:49152 through the lab link: " << ok
              << "/4 round trips\n";
    std::cout << "status: " << run.send("status") << "\n";
    std::cout << "TamrelLocalAutomation peak resident memory: " << std::fixed
              << std::setprecision(1) << static_cast<double>(run.peakResidentKilobytes()) / 1024.0
              << " MB (budget 15 MB)" << std::endl;
    return ok == 4 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << "tunnel demo failed: " << e.what() << std::endl;
    return 1;
  }
}
