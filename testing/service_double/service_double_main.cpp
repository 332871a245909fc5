// The service double as a program of its own: listens on 127.0.0.1, prints its port, writes the
// test CA's certificate where asked (clients trust it and send the service host name to that
// port), and knows the devices given on the command line. Its runtime echoes each request's
// method, path and body as JSON. Runs until interrupted.
//
//   tamrel-service-double --ca-out ca.pem --device <32 hex> --token <token> --public <base64>
//                         [--account <id>] [--psk <base64>]

#include <csignal>
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include "platform/command_line/command_line.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/utf8.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;
  const char* usage =
      "usage: tamrel-service-double [--ca-out FILE] [--device HEX32 --token TOKEN --public BASE64\n"
      "                             [--account ID] [--psk BASE64]]\n"
      "Listens on 127.0.0.1, prints its port, writes its test CA to FILE and knows the device\n"
      "given; its runtime echoes each request's method, path and body as JSON.\n";
  return cli::runProgram("tamrel-service-double", usage, [&] {
    std::string caOut;
    ServiceDevice device;
    cli::CommandLine line(argc, argv);
    // The device's fields travel in JSON: they are texts. Its identifier and keys are checked
    // here as the service reads them: the double decodes a key it is given without asking.
    bool deviceFields = false;
    while (!line.done()) {
      if (line.option("--ca-out")) {
        caOut = line.value("a file name");
        continue;
      }
      deviceFields = true;
      if (line.option("--device")) {
        const std::string needs = "32 lower-case hexadecimal digits";
        device.device = line.value(needs);
        if (device.device.size() != 32 || !hexDecode(device.device))
          throw cli::UsageError("--device needs " + needs + ", not \"" +
                                repairedUTF8(device.device) + "\"");
      } else if (line.option("--token")) {
        device.connectionToken = line.text("a token");
      } else if (line.option("--public")) {
        const std::string needs = "an X25519 public key, 32 bytes in standard Base64";
        device.publicKey = line.value(needs);
        const auto key = base64Decode(*device.publicKey);
        if (!key || key->size() != crypto::x25519KeySize)
          throw cli::UsageError("--public needs " + needs + ", not \"" +
                                repairedUTF8(*device.publicKey) + "\"");
      } else if (line.option("--account")) {
        device.accountID = line.text("an account");
      } else if (line.option("--psk")) {
        const std::string needs = "a pre-shared key in standard Base64";
        device.psk = line.value(needs);
        const auto psk = base64Decode(*device.psk);
        if (!psk || psk->empty())
          throw cli::UsageError("--psk needs " + needs + ", not \"" + repairedUTF8(*device.psk) +
                                "\"");
      } else {
        line.refuseNext();
      }
    }
    // A device is given whole: its identifier, its token and its key go together.
    if (deviceFields) {
      std::string missing;
      if (device.device.empty())
        missing = "--device";
      else if (device.connectionToken.empty())
        missing = "--token";
      else if (!device.publicKey)
        missing = "--public";
      if (!missing.empty())
        throw cli::UsageError("--device, --token and --public go together: " + missing +
                              " is missing");
    }

    boost::asio::io_context loop;
    TestCertificateAuthority ca;
    // The file first: a place it cannot be written is refused before anything listens.
    if (!caOut.empty()) cli::writeUserFile("--ca-out", caOut, ca.certificatePEM());
    ServiceDouble service(loop, ca);
    if (!device.device.empty()) service.addDevice(device);
    service.setRuntime([](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      // A body that is not UTF-8 (a picture, say) is echoed with U+FFFD for its bad bytes.
      boost::json::object echo{
          {"method", request.method}, {"path", request.path}, {"body", repairedUTF8(request.body)}};
      co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, json::write(echo)};
    });
    std::printf("%u\n", service.port());
    std::fflush(stdout);

    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { loop.stop(); });
    loop.run();
    return 0;
  });
}
