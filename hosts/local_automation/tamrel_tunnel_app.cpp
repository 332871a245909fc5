// The host app's side of the tunnel's app messages, as a command line:
//
//   tamrel-tunnel-app --socket PATH status
//   tamrel-tunnel-app --socket PATH server_probe '{"url":"wss://...","secret":"...","id":"...",
//                                                  "token":"...","expires":1700000000}'
//
// Sends the message and prints the reply as text ("(no data)" for a reply without data). A lab
// command without "operation" gets "server_probe". Exit status 0 with a reply, 1 when the tunnel
// cannot be reached, 64 for a wrong command line.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line/command_line.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/tunnel/app_message_channel.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;
  const char* usage =
      "usage: tamrel-tunnel-app --socket PATH status\n"
      "       tamrel-tunnel-app --socket PATH server_probe JSON\n"
      "Sends the host app's message to the tunnel's socket and prints the reply.\n";
  return cli::runProgram("tamrel-tunnel-app", usage, [&] {
    cli::CommandLine line(argc, argv);
    std::string path;
    std::vector<std::string> command;
    while (!line.done()) {
      if (line.option("--socket")) {
        path = line.value("a path");
      } else if (std::optional<std::string> operand = line.operand()) {
        command.push_back(*operand);
      } else {
        line.refuseNext();
      }
    }
    if (path.empty()) throw cli::UsageError("--socket PATH is required");
    std::string message;
    if (command.size() == 1 && command[0] == "status") {
      message = "status";
    } else if (command.size() == 2 && command[0] == "server_probe") {
      boost::json::value value;
      try {
        value = json::parse(command[1]);
      } catch (const Error& e) {
        throw cli::UsageError(std::string("the server_probe command is not JSON: ") + e.what());
      }
      auto* object = value.if_object();
      if (!object) throw cli::UsageError("the server_probe command must be a JSON object");
      if (!object->contains("operation")) (*object)["operation"] = "server_probe";
      message = json::write(value);
    } else {
      throw cli::UsageError("expected \"status\" or \"server_probe JSON\"");
    }
    std::optional<std::vector<std::uint8_t>> reply;
    try {
      reply = sendAppMessage(path, std::vector<std::uint8_t>(message.begin(), message.end()));
    } catch (const Error& e) {
      cli::fail("--socket", path, e.what());
    }
    std::cout << (reply ? std::string(reply->begin(), reply->end()) : "(no data)") << std::endl;
    return 0;
  });
}
