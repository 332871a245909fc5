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
#include <optional>
#include <stdexcept>
#include <string>

#include "hosts/common/command_line.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;
  const char* usage =
      "usage: tamrel-tunnel-demo [path/to/TamrelLocalAutomation]\n"
      "Runs the tunnel against the lab-server double in a network namespace of its own (needs\n"
      "root or CAP_NET_ADMIN; skipped without). The program defaults to the one next to this.\n";
  return cli::runProgram("tamrel-tunnel-demo", usage, [&] {
    cli::CommandLine line(argc, argv);
    std::optional<std::string> given = line.operand();
    if (!line.done()) line.refuseNext();
    const std::filesystem::path executable =
        given ? std::filesystem::path(*given)
              : std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                    "TamrelLocalAutomation";
    if (::access(executable.c_str(), X_OK) != 0)
      cli::fail("", executable, "is not a program that can be run");
    // Before any thread.
    const auto& space = enterPrivateNetworkNamespace();
    if (!space.entered) {
      std::cout << "tunnel demo skipped: " << space.reason << std::endl;
      return 0;
    }
    TunnelRun run(executable);
    std::cout << "tunnel up (pid " << run.pid() << "), status: " << run.send("status") << "\n";
    std::cout << "server_probe: " << run.probe() << "\n";
    if (!run.waitConnected())
      throw std::runtime_error("the lab link did not connect; status: " + run.send("status"));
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
    if (ok != 4) throw std::runtime_error(std::to_string(4 - ok) + " of 4 echo round trips failed");
    return 0;
  });
}
