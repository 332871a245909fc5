// The extensions' loopback service as a program of its own, for runs by hand:
//
//   tamrel-extension-doubles --dir DIR
//
// Writes DIR/ca.pem and DIR/keychain, prints "ready" and the flags that send an extension
// program to it on one line, and runs until SIGINT or SIGTERM; then prints the runtime requests
// it received, one per line.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/command_line/command_line.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

int main(int argc, char** argv) {
  using namespace tamrel;
  const char* usage =
      "usage: tamrel-extension-doubles --dir DIR\n"
      "Writes DIR/ca.pem and DIR/keychain, prints \"ready\" and the flags that send an extension\n"
      "program to the loopback service, and runs until SIGINT or SIGTERM.\n";
  return cli::runProgram("tamrel-extension-doubles", usage, [&] {
    cli::CommandLine line(argc, argv);
    std::filesystem::path directory;
    while (!line.done()) {
      if (line.option("--dir"))
        directory = line.value("a folder");
      else
        line.refuseNext();
    }
    if (directory.empty()) throw cli::UsageError("--dir DIR is required");
    cli::makeFolder("--dir", directory);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the doubles' thread starts, so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ExtensionDoubles doubles(directory);
    std::string ready = "ready";
    for (const std::string& argument : doubles.arguments()) ready += " " + argument;
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    doubles.onLoop([&doubles] {
      for (const LoggedRequest& request : doubles.requests())
        std::printf("%s /%s (%zu bytes)\n", request.method.c_str(),
                    request.path.c_str() + (request.path.starts_with("/") ? 1 : 0),
                    request.bodyBytes);
      return 0;
    });
    return 0;
  });
}
