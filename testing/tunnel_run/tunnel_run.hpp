#pragma once
// Runs the TamrelLocalAutomation deliverable against the lab-server double, for the demo and the
// benchmark: the double (tamrel-lab-server) and the tunnel run as child processes, the tunnel
// with the double's connect-to and CA seams, and the host app's messages go over the tunnel's
// socket. Call it inside a network namespace of the process's own
// (testing/network_namespace), where the child's TUN device and every packet stay.
//
// TCP helpers: a blocking echo server and client, to send traffic through the tunnel (from
// 10.7.0.2 to 10.7.0.1:49152, reflected to the echo server on 10.7.0.2:49152) or over loopback.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tamrel {

class TunnelRun {
 public:
  // Starts the double (tamrel-lab-server of the same build tree, wherever `executable` lies) and
  // `executable` (TamrelLocalAutomation), the latter with --hop-trace `hopTrace` when one is
  // given; waits until the tunnel is up. Throws std::runtime_error naming what failed: the
  // executable as given when it cannot be started, exits or does not answer.
  explicit TunnelRun(const std::filesystem::path& executable,
                     const std::filesystem::path& hopTrace = {});
  // Stops the tunnel (SIGTERM) and the double.
  ~TunnelRun();
  TunnelRun(const TunnelRun&) = delete;
  TunnelRun& operator=(const TunnelRun&) = delete;

  // Sends one app message; the reply's text, or "(no data)".
  std::string send(const std::string& message);
  // Sends a "server_probe" command with fresh credentials of the double; returns the reply.
  std::string probe(double lifeSeconds = 600);
  // Waits until the status reports the lab link "connected"; false after `timeout`.
  bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops the tunnel process and waits for it to exit (it writes its hop trace then).
  void stopTunnel();
  // Peak resident memory of the tunnel process so far, in kilobytes (VmHWM).
  long peakResidentKilobytes() const;
  // Starts the peak over from the memory resident now.
  void resetPeakResident() const;
  pid_t pid() const noexcept;
  // The lab double's process.
  pid_t labPid() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// An echo server on `address`:`port` that answers one connection at a time, on a thread.
class EchoServer {
 public:
  EchoServer(const char* address, std::uint16_t port);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  int listener_ = -1;
  std::thread thread_;
};

// A connected TCP client; each call sends `bytes` and reads the same number back.
class EchoClient {
 public:
  // Binds to `from` (port chosen by the kernel) and connects to `to`:`port`. Throws
  // std::runtime_error when the connection fails.
  EchoClient(const char* from, const char* to, std::uint16_t port);
  ~EchoClient();
  EchoClient(const EchoClient&) = delete;
  EchoClient& operator=(const EchoClient&) = delete;

  // Sends `size` bytes and waits for them to come back; false when they did not, or changed.
  bool roundTrip(std::size_t size);

 private:
  int fd_ = -1;
  std::string out_;
  std::string in_;
};

}  // namespace tamrel
