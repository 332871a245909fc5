#include "hosts/common/extension_process.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/api.hpp"
#include "core/model/coding.hpp"
#include "platform/async/task.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel {
namespace {

// Reads the extension flags among a program's own, in order, and leaves the program's own to it.
ExtensionProcessOptions readAll(std::vector<std::string> args, std::vector<std::string>* rest) {
  cli::CommandLine line(std::move(args));
  ExtensionProcessOptions options = defaultExtensionOptions();
  while (!line.done()) {
    if (readExtensionOption(line, options)) continue;
    std::optional<std::string> operand = line.operand();
    if (!operand && line.option("--demo")) operand = "--demo";
    if (!operand) line.refuseNext();
    if (rest) rest->push_back(*operand);
  }
  return options;
}

TEST(ExtensionOptions, TakesItsFlagsAndLeavesTheProgramsOwn) {
  TemporaryDirectory directory;
  TestCertificateAuthority ca;
  std::ofstream(directory.path / "ca.pem") << ca.certificatePEM();
  std::vector<std::string> rest;
  ExtensionProcessOptions options =
      readAll({"--demo", "out", "--keychain", "/k", "--connect-to", "service.example:4431",
               "--connect-to", "other.example:1", "--ca-file", (directory.path / "ca.pem").string(),
               "--access-group", "G", "last"},
              &rest);
  EXPECT_EQ(rest, (std::vector<std::string>{"--demo", "out", "last"}));
  EXPECT_EQ(options.keychain, "/k");
  EXPECT_EQ(options.accessGroup, "G");
  EXPECT_EQ(options.caPEM, ca.certificatePEM());
  ASSERT_EQ(options.connectTo.size(), 2u);
  EXPECT_EQ(options.connectTo[0].host, "service.example");
  EXPECT_EQ(options.connectTo[0].port, 443);
  EXPECT_EQ(options.connectTo[0].loopbackPort, 4431);
  EXPECT_EQ(options.connectTo[1].loopbackPort, 1);
}

// A malformed value is a usage error naming the flag; a CA file that cannot be used is a failure
// naming the file.
TEST(ExtensionOptions, RefusesMalformedValuesNamingTheFlagOrFile) {
  TemporaryDirectory directory;
  std::ofstream(directory.path / "text.pem") << "not a certificate\n";
  const std::string text = (directory.path / "text.pem").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
      {{"--keychain"}, "--keychain needs a value"},
      {{"--keychain", "--demo"}, "--keychain needs a value"},
      // Empty, each names nothing: the CA file is not one that cannot be read.
      {{"--keychain", ""}, "--keychain needs a folder, not \"\""},
      {{"--ca-file", ""}, "--ca-file needs a file name, not \"\""},
      {{"--access-group", ""}, "--access-group needs an access group, not \"\""},
      {{"--connect-to", "host"}, "--connect-to needs HOST:PORT"},
      {{"--connect-to", ":80"}, "--connect-to needs HOST:PORT"},
      {{"--connect-to", "host:"}, "--connect-to needs HOST:PORT"},
      {{"--connect-to", "host:0"}, "is not a port"},
      {{"--connect-to", "host:65536"}, "is not a port"},
      {{"--connect-to", "host:99999999999999999999"}, "is not a port"},
      {{"--connect-to", "host:8x"}, "is not a port"},
      {{"--connect-to", "host:+80"}, "is not a port"},
      // A host that would split curl's connect-to entry, or never match a URL's host.
      {{"--connect-to", "a:b:80"}, "--connect-to needs HOST:PORT with a host name"},
      {{"--connect-to", "h\xFFst:80"}, "--connect-to needs HOST:PORT with a host name"},
      {{"--connect-to", "ho st:80"}, "--connect-to needs HOST:PORT with a host name"},
  };
  for (const auto& [given, message] : usage) {
    try {
      readAll(given, nullptr);
      ADD_FAILURE() << given[0] << " accepted";
    } catch (const cli::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
      {{"--ca-file", "/nonexistent/ca.pem"},
       "--ca-file /nonexistent/ca.pem: cannot be read: No such file or directory"},
      {{"--ca-file", directory.path.string()},
       "--ca-file " + directory.path.string() + ": is a folder, not a file"},
      {{"--ca-file", text}, "--ca-file " + text + ": holds no PEM certificate"},
  };
  for (const auto& [given, message] : failures) {
    try {
      readAll(given, nullptr);
      ADD_FAILURE() << given[1] << " accepted";
    } catch (const cli::UsageError& e) {
      ADD_FAILURE() << "a usage error: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_EQ(readAll({"--connect-to", "host:65535"}, nullptr).connectTo.at(0).loopbackPort, 65535);
}

// The keychain folder is the host app's: an extension process neither makes one that is missing
// nor takes a file for one.
TEST(ExtensionProcess, RefusesAKeychainFolderThatIsNotThere) {
  TemporaryDirectory directory;
  std::ofstream(directory.path / "file") << "x";
  for (const auto& [keychain, problem] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {directory.path / "missing", "no such folder"},
           {directory.path / "file", "is not a folder"}}) {
    ExtensionProcessOptions options;
    options.keychain = keychain;
    try {
      ExtensionProcess process(options);
      ADD_FAILURE() << keychain << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("--keychain " + keychain.string() + ": " + problem),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(directory.path / "missing"));
}

// The request engine of an extension process reaches the doubles' runtime over TLS with the
// flags the doubles hand out, and the runtime logs what arrived.
TEST(ExtensionProcess, RoutesTheRequestEngineToTheDoubles) {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  ExtensionProcess process(readExtensionOptions(doubles.arguments()));

  API::resetCaches();
  API api;
  CardValue answer = runUntilComplete(api.request<CardValue>("anything/here"));
  std::string text = coding::encode(answer);
  EXPECT_NE(text.find("\"path\":\"/api/mobile/v1/anything/here\""), std::string::npos) << text;
  API::resetCaches();

  auto log = doubles.onLoop([&doubles] { return doubles.requests(); });
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().method, "GET");
  EXPECT_EQ(log.back().path, "/api/mobile/v1/anything/here");
}

}  // namespace
}  // namespace tamrel
