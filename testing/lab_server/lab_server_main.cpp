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
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/json/json.hpp"
#include "testing/lab_server/lab_server_double.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;
  // Bursts of packet-sized buffers come and go all through a transfer: keep a few MiB at the top
  // of the heap instead of returning and taking back memory from the system each time.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
  const char* usage =
      "usage: tamrel-lab-server --ca-out FILE [--host NAME]\n"
      "Listens on 127.0.0.1 as the lab server (NAME ends with the tunnel domain), writes its test\n"
      "CA to FILE, prints {\"host\", \"port\"} and answers each input line (an expiry time) with\n"
      "a server_probe command.\n";
  return cli::runProgram("tamrel-lab-server", usage, [&]() -> int {
    std::string caOut;
    std::string host = "lab-demo" + std::string(labTunnelDomainSuffix);
    cli::CommandLine line(argc, argv);
    while (!line.done()) {
      if (line.option("--ca-out")) {
        caOut = line.value("a file name");
      } else if (line.option("--host")) {
        const std::string hostNeeds =
            "a name of letters, digits, hyphens and dots that ends with " +
            std::string(labTunnelDomainSuffix);
        host = line.text(hostNeeds);
        // Checked as the tunnel checks the host of the lab server's URL, which it is to be.
        bool plain = host.find(':') == std::string::npos;  // a port is not part of the name
        try {
          checkedLabServerURL("wss://" + host + std::string(LabServerTransport::path));
        } catch (const std::exception&) {
          plain = false;
        }
        if (!plain) throw cli::UsageError("--host needs " + hostNeeds + ", not \"" + host + "\"");
      } else {
        line.refuseNext();
      }
    }
    if (caOut.empty()) throw cli::UsageError("--ca-out FILE is required");

    boost::asio::io_context loop;
    TestCertificateAuthority ca;
    // The file first: a place it cannot be written is refused before anything listens.
    cli::writeUserFile("--ca-out", caOut, ca.certificatePEM());
    LabServerDouble lab(loop, ca, host);
    // A long run carries millions of messages: keep none of them.
    lab.recordPlaintexts(false);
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
  });
}
