// The tunnel's part of the demo: in a network namespace of its own, runs TamrelLocalAutomation
// against the lab-server double, sends the host app's "server_probe" command, carries a TCP echo
// through the tunnel, and prints the status reply. Where no namespace can be made it says why
// and exits 0 without running.
//
//   tamrel-tunnel-demo [path/to/TamrelLocalAutomation]   (default: next to this program)

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/command_line/command_line.hpp"
#include "platform/json/json.hpp"
#include "testing/child_process/child_process.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

namespace {

// The status reply as one line a person reads: "active, phase server_probe, lab link
// connected, 21 packets accepted, 0 rejected, 0 write failures, send queue peak 3". A reply
// that is not the expected JSON object is shown as it came.
std::string describeStatus(const std::string& reply) {
  boost::json::value parsed;
  try {
    parsed = tamrel::json::parse(reply);
  } catch (const std::exception&) {
    return reply;
  }
  const boost::json::object* status = parsed.if_object();
  if (!status) return reply;
  auto text = [&](const char* key) -> std::string {
    const boost::json::value* v = status->if_contains(key);
    if (!v) return "?";
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_bool()) return v->get_bool() ? "true" : "false";
    return tamrel::json::write(*v);
  };
  std::string line = text("active") == "true" ? "active" : "not active";
  line += ", phase " + text("phase") + ", lab link " + text("serverState");
  if (text("serverStopReason") != "none" && text("serverStopReason") != "?")
    line += " (stopped: " + text("serverStopReason") + ")";
  line += ", " + text("accepted") + " packets accepted, " + text("rejected") + " rejected, " +
          text("writeFailures") + " write failures";
  if (const boost::json::value* flow = status->if_contains("serverFlow"))
    if (const boost::json::object* f = flow->if_object(); f && f->contains("queuePeak"))
      line += ", send queue peak " + tamrel::json::write(f->at("queuePeak"));
  return line;
}

// Samples the tunnel process's own (anonymous) memory every 5 ms, keeping the highest value:
// the kernel keeps no high-water mark of RssAnon.
class AnonymousPeak {
 public:
  explicit AnonymousPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), tamrel::anonymousResidentKilobytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~AnonymousPeak() {
    stop_ = true;
    thread_.join();
  }
  long kilobytes() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tamrel;
  const char* usage =
      "usage: tamrel-tunnel-demo [path/to/TamrelLocalAutomation]\n"
      "Runs the tunnel against the lab-server double in a network namespace of its own (needs\n"
      "root or CAP_NET_ADMIN; skipped without). The program defaults to the one next to this.\n";
  return cli::runProgram("tamrel-tunnel-demo", usage, [&] {
    cli::CommandLine line(argc, argv);
    std::optional<std::string> given = line.operand("the program", "a path");
    if (!line.done()) line.refuseNext();
    const std::filesystem::path executable =
        given ? std::filesystem::path(*given)
              : std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                    "TamrelLocalAutomation";
    cli::requireProgram(executable);
    // Before any thread.
    const auto& space = enterPrivateNetworkNamespace();
    if (!space.entered) {
      std::cout << "tunnel demo skipped: " << space.reason << std::endl;
      return 0;
    }
    TunnelRun run(executable);
    AnonymousPeak own(run.pid());
    std::cout << "tunnel up (pid " << run.pid() << "): " << describeStatus(run.send("status"))
              << "\n";
    std::cout << "server_probe: " << run.probe() << "\n";
    if (!run.waitConnected())
      throw std::runtime_error("the lab link did not connect: " +
                               describeStatus(run.send("status")));
    EchoServer server("10.7.0.2", 49152);
    EchoClient client("10.7.0.2", "10.7.0.1", 49152);
    int ok = 0;
    for (std::size_t size : {16, 512, 1200, 4000}) ok += client.roundTrip(size) ? 1 : 0;
    std::cout << "TCP echo 10.7.0.2 -> 10.7.0.1:49152 through the lab link: " << ok
              << "/4 round trips\n";
    std::cout << "status: " << describeStatus(run.send("status")) << "\n";
    // The memory line the main command reads into its summary.
    char memory[160];
    std::snprintf(memory, sizeof memory,
                  "TamrelLocalAutomation memory: own %.1f MB of a 15 MB budget (resident %.1f MB)",
                  static_cast<double>(own.kilobytes()) / 1024.0,
                  static_cast<double>(run.peakResidentKilobytes()) / 1024.0);
    std::cout << memory << std::endl;
    if (ok != 4) throw std::runtime_error(std::to_string(4 - ok) + " of 4 echo round trips failed");
    return 0;
  });
}
