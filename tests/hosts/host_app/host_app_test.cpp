// The host app's commands: the whole demo flow against the doubles, and commands that are not
// understood.

#include "hosts/host_app/host_app.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tamrel {
namespace {

std::string runDemo(int& status) {
  std::FILE* out = std::tmpfile();
  status = runHostAppDemo(out);
  std::rewind(out);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  std::fclose(out);
  return text;
}

TEST(HostAppTest, TheOwnerAndAnInvitedDevicePairResetAndSendRequests) {
  int status = -1;
  std::string text = runDemo(status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("owner paired: device "), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "connection reset\nhost app> request session\nrequest failed: Sign in to Tamrel first."),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("invitation accepted: device "), std::string::npos) << text;
  EXPECT_NE(text.find("GET contexts: status 200"), std::string::npos) << text;
  // The request engine's road ends the demo, each request by the road the router picks: the
  // session and "widgets" over the standard route, the merged conversation list, and a
  // workspace route sealed over the private RPC.
  EXPECT_NE(text.find("API session: name \"Demo studio\", online true"), std::string::npos) << text;
  EXPECT_NE(text.find("API widgets: {\"agenda\""), std::string::npos) << text;
  EXPECT_NE(text.find("API contexts: \"Spring retreat\" (K7Q2ZD), standard, updated 2025-12-06 "
                      "05:46 UTC"),
            std::string::npos)
      << text;
  // The sign-in failure right after the reset is marked as the expected one.
  EXPECT_NE(text.find("request failed: Sign in to Tamrel first.\n(expected: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("API work/notes: {\"device\":"), std::string::npos) << text;
  // Neither keys nor tokens are printed.
  EXPECT_EQ(text.find("privateKey"), std::string::npos);
  EXPECT_EQ(text.find("token"), std::string::npos);
}

TEST(HostAppTest, CommandsThatAreNotUnderstoodChangeNothing) {
  HostTransports transports = HostTransports::make({}, "");
  std::vector<std::vector<std::string>> commands = {
      {}, {"pair"}, {"reset", "now"}, {"accept-invitation"}, {"provision"}, {"request"}};
  for (const auto& command : commands)
    EXPECT_EQ(runHostAppCommand(*transports.encrypted, command, stdout, stderr), 2);
  EXPECT_EQ(transports.encrypted->currentGeneration(), 0);
}

}  // namespace
}  // namespace tamrel
