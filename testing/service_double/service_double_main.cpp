// The service double as a program of its own: listens on 127.0.0.1, prints its port, writes the
// test CA's certificate where asked (clients trust it and send the service host name to that
// port), and knows the devices given on the command line. Its runtime echoes each request's
// method, path and body as JSON. Runs until interrupted.
//
//   tamrel-service-double --ca-out ca.pem --device <32 hex> --token <token> --public <base64>
//                         [--account <id>] [--psk <base64>]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include "platform/json/json.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  using namespace tamrel;
  std::string caOut;
  ServiceDevice device;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--ca-out") caOut = value;
    else if (flag == "--device") device.device = value;
    else if (flag == "--token") device.connectionToken = value;
    else if (flag == "--public") device.publicKey = value;
    else if (flag == "--account") device.accountID = value;
    else if (flag == "--psk") device.psk = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  boost::asio::io_context loop;
  TestCertificateAuthority ca;
  ServiceDouble service(loop, ca);
  if (!device.device.empty()) service.addDevice(device);
  service.setRuntime([](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    boost::json::object echo{{"method", request.method}, {"path", request.path}, {"body", request.body}};
    co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, json::write(echo)};
  });
  if (!caOut.empty()) std::ofstream(caOut) << ca.certificatePEM();
  std::printf("%u\n", service.port());
  std::fflush(stdout);

  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { loop.stop(); });
  loop.run();
  return 0;
}
