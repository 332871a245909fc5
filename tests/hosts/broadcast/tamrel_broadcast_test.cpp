// TamrelBroadcast as a process of its own against the extensions' loopback service: its frames
// travel the whole request road (engine, network switch, encrypted transport, direct transport,
// TLS) to the service double, which decodes every JPEG it receives.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/imaging/jpeg.hpp"
#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"
#include "testing/test_card/test_card.hpp"
#include "tests/hosts/broadcast/cmyk_jpeg.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary directory and a fresh set of extension doubles rooted inside
// it. `directory` must stay declared before `doubles`, because the doubles are built from its path
// and members are constructed in declaration order and destroyed in reverse.
class TamrelBroadcastProgram : public ::testing::Test {
 protected:
  // The doubles' own arguments come first, then the test's flags, so every run is pointed at the
  // doubles; the child gets at most 180 seconds.
  ChildRun broadcast(std::vector<std::string> flags) {
    std::vector<std::string> arguments = doubles.arguments();
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    return runChild(TAMREL_BROADCAST, arguments, 180s);
  }

  // A line must match whole; a line that only begins with `line` does not count.
  static bool printed(const ChildRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
  }

  // Both readers take the screen double's records through `onLoop`, which hands back the lambda's
  // value, as every read of the doubles in this file does.
  std::vector<ScreenShareFrame> frames() {
    return doubles.onLoop([this] { return doubles.screen().frames(); });
  }
  std::vector<std::string> stops() {
    return doubles.onLoop([this] { return doubles.screen().stops(); });
  }

  // Holds the doubles' files; it is destroyed after `doubles`.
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
    // The adopted session's last frame number was 0, so the three frames must carry 1, 2 and 3.
    EXPECT_EQ(received[i].sequence, static_cast<std::int64_t>(i) + 1);
    // Decoded by the double: the 1920x1080 card arrives at 960x540.
    EXPECT_EQ(received[i].width, 960u);
    EXPECT_EQ(received[i].height, 540u);
    EXPECT_GT(received[i].jpegBytes, 0u);
  }
  // One stop, for the adopted session, once the demo ends.
  EXPECT_EQ(stops(), std::vector<std::string>{"screen-demo"});
}

// The host ends the program while it streams: the broadcast is finished as the system finishes
// it, so the extension closes its session, and the program exits on its own.
TEST_F(TamrelBroadcastProgram, WhenItsHostEndsItTheSessionIsClosed) {
  std::vector<std::string> arguments = doubles.arguments();
  arguments.insert(arguments.end(), {"--demo", "--frames", "100"});
  // This stays 0 until the second callback is given the child's pid; the first callback signals
  // whatever it holds.
  pid_t child = 0;
  ChildRun run = runChild(
      TAMREL_BROADCAST, arguments, 180s,
      [&child](const std::string& line) {
        // Uses `starts_with` because the printed line goes on after "frame 1 sent".
        if (line.starts_with("frame 1 sent")) ::kill(child, SIGTERM);
      },
      [&child](pid_t pid) { child = pid; });
  // A demo ended early is reported as a failure of the demo, in one line, not as a signal.
  EXPECT_EQ(run.exitCode, 1) << (run.lines.empty() ? "" : run.lines.back());
  // Fewer than the 100 frames asked for shows that the signal cut the stream short.
  EXPECT_LT(frames().size(), 100u);
  EXPECT_EQ(stops(), std::vector<std::string>{"screen-demo"});
}

// A portrait 1080x1920 card sent with orientation 6 must arrive at the same 960x540 as the demo's
// 1920x1080 card.
TEST_F(TamrelBroadcastProgram, ATurnedCaptureArrivesUpright) {
  ChildRun run =
      broadcast({"--demo", "--frames", "1", "--card", "1080x1920", "--orientation", "6"});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  std::vector<ScreenShareFrame> received = frames();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].width, 960u);
  EXPECT_EQ(received[0].height, 540u);
}

// The lambda returns 0 only because `onLoop` hands back a value; clearing the prepared session is
// the point.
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
  // No session was adopted, so no frame is sent and there is no session to stop.
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(stops().empty());
}

// The double refuses one frame. Of the 2 sent, 1 is accepted, which makes the demo exit with 1,
// yet the session is still stopped.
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

// Flag errors exit with 64 and an unreadable picture folder with 1. Only the start of the first
// line is compared, since the folder error goes on after "No such file".
TEST_F(TamrelBroadcastProgram, BadFlagsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string line;  // what the first line says
  };
  const std::string missing = (directory.path / "none").string();
  for (const Case& c : std::vector<Case>{
           {{"--card", "0x10"}, 64, "TamrelBroadcast: --card needs WIDTHxHEIGHT"},
           {{"--card", "10x8193"}, 64, "TamrelBroadcast: --card needs WIDTHxHEIGHT"},
           {{"--fps", "fast"}, 64, "TamrelBroadcast: --fps needs a number, not \"fast\""},
           {{"--fps", "200"}, 64, "TamrelBroadcast: --fps needs a number from 0.1 to 120"},
           {{"--frames", "0"}, 64, "TamrelBroadcast: --frames needs a whole number from 1"},
           {{"--colour"}, 64, "TamrelBroadcast: unknown option --colour"},
           {{"--images", missing},
            1,
            "TamrelBroadcast: --images " + missing + ": cannot be read: No such file"}}) {
    SCOPED_TRACE(c.flags[0]);
    ChildRun run = broadcast(c.flags);
    EXPECT_EQ(run.exitCode, c.status);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_TRUE(run.lines[0].starts_with(c.line)) << run.lines[0];
  }
  // After all seven runs the doubles have received no request at all.
  EXPECT_EQ(doubles.onLoop([this] { return doubles.requests().size(); }), 0u);
}

// The extension's message says what the user of the phone should do; the host adds why.
TEST_F(TamrelBroadcastProgram, AFailedStartNamesItsCauseAfterTheExtensionsMessage) {
  // Each `service.` argument keeps its text up to the first ':' and gets ":1" appended, sending
  // the service to port 1.
  std::vector<std::string> arguments = doubles.arguments();
  // Nothing listens on the port the service is sent to.
  for (std::string& argument : arguments)
    if (argument.starts_with("service.")) argument = argument.substr(0, argument.find(':')) + ":1";
  arguments.push_back("--demo");
  ChildRun run = runChild(TAMREL_BROADCAST, arguments, 180s);
  EXPECT_EQ(run.exitCode, 1);
  const std::string said =
      "the extension ended the broadcast: Open Tamrel and prepare screen sharing for a "
      "conversation first. (cause: Could not connect to the server.)";
  // The same cause appears twice: once in the line reporting the extension's end, and once in the
  // program's own prefixed line.
  EXPECT_TRUE(printed(run, said));
  EXPECT_TRUE(printed(run,
                      "TamrelBroadcast: Open Tamrel and prepare screen sharing for a "
                      "conversation first. (cause: Could not connect to the server.)"));
}

// A picture that cannot be shown is left out with a line naming it; the others are streamed.
TEST_F(TamrelBroadcastProgram, PicturesThatCannotBeShownAreSkippedByName) {
  // Of three pictures, one decodes, one is truncated and one is CMYK. Only the first is streamed,
  // and the run still exits with 0.
  const std::filesystem::path pictures = directory.path / "pictures";
  std::filesystem::create_directories(pictures);
  JPEGEncoder encoder;
  const std::vector<std::uint8_t> good = *encoder.encode(makeTestCard(320, 240), 0.8);
  std::vector<std::uint8_t> cut = good;
  // Halving the good JPEG gives one that cannot be decoded.
  cut.resize(cut.size() / 2);
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(pictures / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  write("a-good.jpg", good);
  write("b-cut.jpg", cut);
  write("c-print.jpg", cmykJPEG(64, 48));
  ChildRun run = broadcast({"--demo", "--frames", "1", "--images", pictures.string()});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(printed(run, "skipped " + (pictures / "b-cut.jpg").string() +
                               ": it is not a JPEG picture that decodes"));
  EXPECT_TRUE(
      printed(run, "skipped " + (pictures / "c-print.jpg").string() +
                       ": it is a CMYK JPEG (print colours), which a screen does not show"));
  // The count in the start line, "1 picture", excludes the two skipped files.
  EXPECT_TRUE(printed(
      run, "broadcast started: 1 picture of " + pictures.string() + " at 10 frames a second"));
  EXPECT_EQ(frames().size(), 1u);
}

}  // namespace
}  // namespace tamrel
