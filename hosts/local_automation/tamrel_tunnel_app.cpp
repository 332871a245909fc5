// The host app's side of the tunnel's app messages, as a command line:
//
//   tamrel-tunnel-app --socket PATH status
//   tamrel-tunnel-app --socket PATH server_probe '{"url":"wss://...","secret":"...","id":"...",
//                                                  "token":"...","expires":1700000000}'
//
// Sends the message and prints the reply as text ("(no data)" for a reply without data). A lab
// command without "operation" gets "server_probe". Exit status 0 with a reply, 2 when the tunnel
// cannot be reached, 64 for a wrong command line.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/tunnel/app_message_channel.hpp"

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  using namespace tamrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [](const std::string& message) {
    std::cerr << "tamrel-tunnel-app: " << message << "\n"
              << "usage: tamrel-tunnel-app --socket PATH status | server_probe JSON\n";
    return 64;
  };
  if (args.size() < 3 || args[0] != "--socket") return usage("--socket PATH comes first");
  const std::string path = args[1];
  std::string message;
  if (args[2] == "status" && args.size() == 3) {
    message = "status";
  } else if (args[2] == "server_probe" && args.size() == 4) {
    try {
      auto value = json::parse(args[3]);
      auto* command = value.if_object();
      if (!command) return usage("the lab command must be a JSON object");
      if (!command->contains("operation")) (*command)["operation"] = "server_probe";
      message = json::write(value);
    } catch (const Error& e) {
      return usage(std::string("the lab command is not JSON: ") + e.what());
    }
  } else {
    return usage("expected \"status\" or \"server_probe JSON\"");
  }
  try {
    auto reply = sendAppMessage(path, std::vector<std::uint8_t>(message.begin(), message.end()));
    std::cout << (reply ? std::string(reply->begin(), reply->end()) : "(no data)") << std::endl;
    return 0;
  } catch (const Error& e) {
    std::cerr << "tamrel-tunnel-app: " << e.what() << "\n";
    return 2;
  }
}
