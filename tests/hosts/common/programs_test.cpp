// Every program a user runs, started as a process: --help prints the usage and exits 0; an
// unknown option is named on one line before the usage and exits 64; a file that is missing or
// cannot be used is named on one line and exits 1; no run ends in an uncaught exception. The
// scripts of scripts/ as well: their usage and their usage errors, before any work.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

struct BadFile {
  std::vector<std::string> arguments;
  std::string line;  // the one line printed, in full
};

struct Program {
  std::string name;
  std::string path;
  std::vector<BadFile> badFiles;
};

std::string printed(const ChildRun& run) {
  std::string out;
  for (const std::string& line : run.lines) out += line + "\n";
  return out;
}

// The usage as --help prints it on standard output alone.
ChildRun help(const std::string& program) {
  return runChild("/bin/sh", {"-c", "exec \"$0\" --help 2>/dev/null", program}, 60s);
}

class EveryProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file("text.txt")) << "not a certificate\n";
    std::ofstream(file("script.json")) << "[1]";
  }
  std::string file(const std::string& name) const { return (directory.path / name).string(); }

  std::vector<Program> programs() const {
    const std::string missing = file("missing");
    const std::string text = file("text.txt");
    const std::string cannotRead = ": cannot be read: No such file or directory";
    return {
        {"tamrel-host-app",
         TAMREL_HOST_APP,
         {{{"--ca-file", missing, "request", "session"}, "--ca-file " + missing + cannotRead},
          {{"--keychain", missing, "--ca-file", text, "request", "session"},
           "--ca-file " + text + ": holds no PEM certificate"},
          {{"--keychain", text, "request", "session"},
           "--keychain " + text + ": cannot be the keychain folder: Not a directory"}}},
        {"TamrelShare",
         TAMREL_SHARE,
         {{{"--file", missing}, "--file " + missing + ": does not exist"},
          {{"--text", "x", "--typed-file", "public.plain-text", directory.path.string()},
           "--typed-file " + directory.path.string() + ": is not a regular file"}}},
        {"TamrelBroadcast",
         TAMREL_BROADCAST,
         {{{"--images", missing},
           "the folder " + missing + " cannot be read: No such file or directory"},
          {{"--keychain", missing, "--demo"},
           "--keychain " + missing + ": no such folder (the host app makes it when it pairs)"}}},
        {"TamrelLocalAutomation",
         TAMREL_LOCAL_AUTOMATION,
         {{{"--socket", file("socket"), "--ca-file", missing}, "--ca-file " + missing + cannotRead},
          {{"--socket", file("socket"), "--ca-file", text},
           "--ca-file " + text + ": holds no PEM certificate"}}},
        {"tamrel-tunnel-app",
         TAMREL_TUNNEL_APP,
         {{{"--socket", missing, "status"},
           "--socket " + missing + ": Connect to the tunnel at " + missing +
               ": No such file or directory"}}},
        {"tamrel-tunnel-demo",
         TAMREL_TUNNEL_DEMO,
         {{{missing}, missing + ": is not a program that can be run"}}},
        {"tamrel-palette-gallery",
         TAMREL_PALETTE_GALLERY,
         {{{missing + "/palettes.png"},
           missing + "/palettes.png: cannot be written: there is no folder " + missing}}},
        {"tamrel-activity-host",
         TAMREL_ACTIVITY_HOST,
         {{{missing, file("out")}, "SCRIPT " + missing + cannotRead},
          {{file("script.json"), file("out")},
           "SCRIPT " + file("script.json") + ": is not a JSON object"}}},
        {"TamrelWidgets",
         TAMREL_WIDGETS,
         {{{"--keychain", missing, "--demo", file("widgets")},
           "--keychain " + missing + ": no such folder (the host app makes it when it pairs)"},
          {{"--ca-file", missing, "--demo", file("widgets")},
           "--ca-file " + missing + cannotRead}}},
        {"tamrel-demo",
         TAMREL_DEMO,
         {{{"--pictures", text}, "--pictures " + text + ": is not a folder"}}},
        {"tamrel-lab-server",
         TAMREL_LAB_SERVER,
         {{{"--ca-out", missing + "/ca.pem"},
           "--ca-out " + missing + "/ca.pem: cannot be written: No such file or directory"}}},
        {"tamrel-extension-doubles",
         TAMREL_EXTENSION_DOUBLES,
         {{{"--dir", text}, "--dir " + text + ": is not a folder"},
          {{"--dir", "/proc/x"}, "--dir /proc/x: cannot be made: No such file or directory"}}},
        {"tamrel-service-double",
         TAMREL_SERVICE_DOUBLE,
         {{{"--ca-out", missing + "/ca.pem"},
           "--ca-out " + missing + "/ca.pem: cannot be written: No such file or directory"}}},
    };
  }

  TemporaryDirectory directory;
};

TEST_F(EveryProgram, FollowsTheCommandLineConvention) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const std::string usage = "usage: " + program.name;

    ChildRun asked = help(program.path);
    EXPECT_EQ(asked.exitCode, 0) << printed(asked);
    ASSERT_FALSE(asked.lines.empty());
    EXPECT_TRUE(asked.lines[0].starts_with(usage)) << printed(asked);

    ChildRun bogus = runChild(program.path, {"--bogus"}, 60s);
    EXPECT_EQ(bogus.exitCode, 64) << printed(bogus);
    ASSERT_GE(bogus.lines.size(), 2u) << printed(bogus);
    EXPECT_EQ(bogus.lines[0], program.name + ": unknown option --bogus");
    EXPECT_TRUE(bogus.lines[1].starts_with(usage)) << printed(bogus);

    for (const BadFile& bad : program.badFiles) {
      SCOPED_TRACE(bad.arguments.front());
      ChildRun run = runChild(program.path, bad.arguments, 120s);
      EXPECT_EQ(run.exitCode, 1) << printed(run);
      EXPECT_EQ(printed(run), program.name + ": " + bad.line + "\n");
    }
  }
  // Nothing was made where a folder was missing.
  EXPECT_FALSE(std::filesystem::exists(file("missing")));
}

// The scripts refuse a command line before they install, build or run anything: each of these
// ends at once, so none of them starts the work a mistaken argument would have started.
TEST(EveryScript, PrintsItsUsageAndRefusesAMistakeBeforeAnyWork) {
  const char* root = std::getenv("TAMREL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "TAMREL_SOURCE_DIR is set by the test's CTest entry";
  struct Mistake {
    std::vector<std::string> arguments;
    std::string line;  // after "scripts/NAME.sh: "
  };
  struct Script {
    std::string name;
    std::vector<Mistake> mistakes;
  };
  const std::vector<Script> scripts = {
      {"scripts/build.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"nosuch"}, "unknown preset nosuch"},
        {{"release", "-x"}, "unknown option -x"}}},
      {"scripts/demo.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"--pictures"}, "--pictures needs a value"},
        {{"--pictures", "out", "more"}, "unexpected argument more"}}},
      {"scripts/bench.sh",
       {{{"--bogus"}, "unknown option --bogus"},
        {{"bench-api", "bench-nosuch"}, "unknown program bench-nosuch"}}},
      {"scripts/fuzz.sh",
       {{{}, "needs a TARGET"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"nosuch"}, "unknown target nosuch"},
        {{"../corpus"}, "unknown target ../corpus"},
        {{"base64", "many"}, "RUNS must be a number of executions, not many"}}},
      {"scripts/install-deps.sh",
       {{{"--bogus"}, "unknown option --bogus"}, {{"extra"}, "unexpected argument extra"}}},
      // Its other arguments go to ctest, so only its usage can be asked for without a build.
      {"scripts/test.sh", {}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    const std::string path = std::string(root) + "/" + script.name;
    const std::string usage = "usage: " + script.name;
    ChildRun asked = help(path);
    EXPECT_EQ(asked.exitCode, 0) << printed(asked);
    ASSERT_FALSE(asked.lines.empty());
    EXPECT_TRUE(asked.lines[0].starts_with(usage)) << printed(asked);
    for (const Mistake& mistake : script.mistakes) {
      ChildRun run = runChild(path, mistake.arguments, 60s);
      EXPECT_EQ(run.exitCode, 64) << printed(run);
      ASSERT_GE(run.lines.size(), 2u) << printed(run);
      EXPECT_EQ(run.lines[0], script.name + ": " + mistake.line);
      EXPECT_TRUE(run.lines[1].starts_with(usage)) << printed(run);
    }
  }
}

}  // namespace
}  // namespace tamrel
