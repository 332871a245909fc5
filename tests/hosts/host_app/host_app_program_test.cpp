// The host app's program as a process of its own against the extensions' loopback service: what
// a command started in the background (here the release of the admission its request took)
// reaches the service before the program exits.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

std::string joined(const ChildRun& run) {
  std::string text;
  for (const std::string& line : run.lines) text += line + "\n";
  return text;
}

TEST(HostAppProgram, ARequestThatTookAnAdmissionReleasesItOnceBeforeExiting) {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  std::vector<std::string> arguments = doubles.arguments();
  // An account-level POST: the standard route admits it first.
  arguments.insert(arguments.end(), {"request", "phone/automation/stop", "POST"});
  ChildRun run = runChild(TAMREL_HOST_APP, arguments, 120s);
  ASSERT_EQ(run.exitCode, 0) << joined(run);
  EXPECT_NE(joined(run).find("POST phone/automation/stop: status 200"), std::string::npos)
      << joined(run);

  std::vector<StandardAdmission> admissions =
      doubles.onLoop([&] { return doubles.service().standardRoutes().admissions; });
  ASSERT_EQ(admissions.size(), 1u) << joined(run);
  EXPECT_EQ(admissions[0].uses, 1);
  EXPECT_EQ(admissions[0].releases, 1);
}

}  // namespace
}  // namespace tamrel
