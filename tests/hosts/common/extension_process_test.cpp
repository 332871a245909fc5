#include "hosts/common/extension_process.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/api.hpp"
#include "core/model/coding.hpp"
#include "platform/async/task.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

TEST(ExtensionOptions, TakesItsFlagsAndLeavesTheProgramsOwn) {
  TemporaryDirectory directory;
  std::ofstream(directory.path / "ca.pem") << "PEM";
  std::vector<std::string> args = {"--demo",
                                   "out",
                                   "--keychain",
                                   "/k",
                                   "--connect-to",
                                   "service.example:4431",
                                   "--connect-to",
                                   "other.example:1",
                                   "--ca-file",
                                   (directory.path / "ca.pem").string(),
                                   "--access-group",
                                   "G",
                                   "last"};
  ExtensionProcessOptions options = takeExtensionOptions(args);
  EXPECT_EQ(args, (std::vector<std::string>{"--demo", "out", "last"}));
  EXPECT_EQ(options.keychain, "/k");
  EXPECT_EQ(options.accessGroup, "G");
  EXPECT_EQ(options.caPEM, "PEM");
  ASSERT_EQ(options.connectTo.size(), 2u);
  EXPECT_EQ(options.connectTo[0].host, "service.example");
  EXPECT_EQ(options.connectTo[0].port, 443);
  EXPECT_EQ(options.connectTo[0].loopbackPort, 4431);
  EXPECT_EQ(options.connectTo[1].loopbackPort, 1);
}

TEST(ExtensionOptions, RefusesMalformedValuesNamingTheFlag) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--keychain"}, "--keychain wants a value"},
      {{"--connect-to", "host"}, "--connect-to wants HOST:PORT"},
      {{"--connect-to", ":80"}, "--connect-to wants HOST:PORT"},
      {{"--connect-to", "host:"}, "--connect-to wants HOST:PORT"},
      {{"--connect-to", "host:0"}, "is not a port"},
      {{"--connect-to", "host:65536"}, "is not a port"},
      {{"--connect-to", "host:99999999999999999999"}, "is not a port"},
      {{"--connect-to", "host:8x"}, "is not a port"},
      {{"--ca-file", "/nonexistent/ca.pem"}, "--ca-file: cannot read"},
  };
  for (const auto& [given, message] : cases) {
    std::vector<std::string> args = given;
    try {
      takeExtensionOptions(args);
      ADD_FAILURE() << given[0] << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  std::vector<std::string> highest = {"--connect-to", "host:65535"};
  EXPECT_EQ(takeExtensionOptions(highest).connectTo.at(0).loopbackPort, 65535);
}

// The request engine of an extension process reaches the doubles' runtime over TLS with the
// flags the doubles hand out, and the runtime logs what arrived.
TEST(ExtensionProcess, RoutesTheRequestEngineToTheDoubles) {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  std::vector<std::string> args = doubles.arguments();
  ExtensionProcess process(takeExtensionOptions(args));
  EXPECT_TRUE(args.empty());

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
