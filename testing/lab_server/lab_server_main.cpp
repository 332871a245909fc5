// The lab-server double as a program of its own, so that a benchmark's figures for the tunnel
// do not include the double's work: listens on 127.0.0.1, writes the test CA's certificate where
// asked, prints one JSON line {"host": ..., "port": ...}, then answers each line of standard
// input that holds an expiry time (seconds since 1970) with the "server_probe" command of fresh
// credentials, as one JSON line. Ends at the end of its input, or on SIGINT or SIGTERM.
//
//   tamrel-lab-server --ca-out ca.pem [--host NAME]   (NAME must end with the tunnel domain)

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/json/json.hpp"
#include "testing/lab_server/lab_server_double.hpp"

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  using namespace tamrel;
  // Bursts of packet-sized buffers come and go all through a transfer: keep a few MiB at the top
  // of the heap instead of returning and taking back memory from the system each time.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
  std::string caOut;
  std::string host = "lab-demo" + std::string(labTunnelDomainSuffix);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--ca-out") {
      caOut = value;
    } else if (flag == "--host") {
      host = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (caOut.empty()) {
    std::fprintf(stderr, "usage: tamrel-lab-server --ca-out FILE [--host NAME]\n");
    return 2;
  }

  boost::asio::io_context loop;
  TestCertificateAuthority ca;
  LabServerDouble lab(loop, ca, host);
  // A long run carries millions of messages: keep none of them.
  lab.recordPlaintexts(false);
  std::ofstream(caOut) << ca.certificatePEM();
  boost::json::object hello{{"host", lab.host()}, {"port", lab.port()}};
  std::cout << json::write(hello) << std::endl;

  // Credentials are issued under the double's own lock; the command only reads fixed fields. The
  // reader may still wait for input when a signal ends the loop, so nobody waits for it.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      double expires = 0;
      try {
        expires = std::stod(line);
      } catch (const std::exception&) {
        std::cout << "{}" << std::endl;
        continue;
      }
      std::cout << json::write(lab.command(lab.issueLink(), expires)) << std::endl;
    }
    boost::asio::post(loop, [&loop] { loop.stop(); });
  }).detach();

  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { loop.stop(); });
  loop.run();
  std::_Exit(0);
}
