// TamrelBroadcast as a process of its own against the extensions' loopback service: its frames
// travel the whole request road (engine, network switch, encrypted transport, direct transport,
// TLS) to the service double, which decodes every JPEG it receives.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

class TamrelBroadcastProgram : public ::testing::Test {
 protected:
  ChildRun broadcast(std::vector<std::string> flags) {
    std::vector<std::string> arguments = doubles.arguments();
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    return runChild(TAMREL_BROADCAST, arguments, 180s);
  }

  static bool printed(const ChildRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
  }

  std::vector<ScreenShareFrame> frames() {
    return doubles.onLoop([this] { return doubles.screen().frames(); });
  }
  std::vector<std::string> stops() {
    return doubles.onLoop([this] { return doubles.screen().stops(); });
  }

  TemporaryDirectory directory;
  ExtensionDoubles doubles{directory.path / "doubles"};
};

TEST_F(TamrelBroadcastProgram, TheDemoStreamsATestCardIntoThePreparedSession) {
  ChildRun run = broadcast({"--demo"});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  EXPECT_TRUE(printed(run, "session screen-demo adopted; its last frame number is 0"));
  EXPECT_TRUE(printed(run, "broadcast finished: 3 frames sent, 3 accepted"));

  std::vector<ScreenShareFrame> received = frames();
  ASSERT_EQ(received.size(), 3u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].status, 200) << received[i].refusal;
    EXPECT_EQ(received[i].session, "screen-demo");
    EXPECT_EQ(received[i].sequence, static_cast<std::int64_t>(i) + 1);
    // Decoded by the double: the 1920x1080 card arrives at 960x540.
    EXPECT_EQ(received[i].width, 960u);
    EXPECT_EQ(received[i].height, 540u);
    EXPECT_GT(received[i].jpegBytes, 0u);
  }
  EXPECT_EQ(stops(), std::vector<std::string>{"screen-demo"});
}

TEST_F(TamrelBroadcastProgram, ATurnedCaptureArrivesUpright) {
  ChildRun run =
      broadcast({"--demo", "--frames", "1", "--card", "1080x1920", "--orientation", "6"});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  std::vector<ScreenShareFrame> received = frames();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].width, 960u);
  EXPECT_EQ(received[0].height, 540u);
}

TEST_F(TamrelBroadcastProgram, WithoutAPreparedSessionTheDemoFailsAndSendsNothing) {
  doubles.onLoop([this] {
    doubles.screen().prepare(std::nullopt);
    return 0;
  });
  ChildRun run = broadcast({"--demo"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(printed(run,
                      "the extension ended the broadcast: Open Tamrel and prepare screen sharing "
                      "for a conversation first."));
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(stops().empty());
}

TEST_F(TamrelBroadcastProgram, ARefusedFrameFailsTheDemo) {
  doubles.onLoop([this] {
    doubles.screen().knobs().failFrames = 1;
    return 0;
  });
  ChildRun run = broadcast({"--demo", "--frames", "2"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(printed(run, "broadcast finished: 2 frames sent, 1 accepted"));
  EXPECT_EQ(stops(), std::vector<std::string>{"screen-demo"});
}

TEST_F(TamrelBroadcastProgram, BadFlagsAreRefusedBeforeAnythingIsSent) {
  for (const std::vector<std::string>& flags :
       std::vector<std::vector<std::string>>{{"--card", "0x10"},
                                             {"--fps", "fast"},
                                             {"--frames", "0"},
                                             {"--images", (directory.path / "none").string()},
                                             {"--colour"}}) {
    SCOPED_TRACE(flags[0]);
    ChildRun run = broadcast(flags);
    EXPECT_EQ(run.exitCode, 2);
  }
  EXPECT_EQ(doubles.onLoop([this] { return doubles.requests().size(); }), 0u);
}

}  // namespace
}  // namespace tamrel
