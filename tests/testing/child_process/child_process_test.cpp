#include "testing/child_process/child_process.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, CollectsBothStreamsLineByLineAndTheExitCode) {
  std::vector<std::string> seen;
  ChildRun run = runChild("/bin/sh", {"-c", "echo one; echo two >&2; printf three; exit 3"}, 30s,
                          [&seen](const std::string& line) { seen.push_back(line); });
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(seen, run.lines);
}

// The peak is the child's own: a shell that holds 40 MB in a variable, then frees it and sleeps,
// is seen at its high-water mark, not at what it holds when it exits.
TEST(ChildProcess, SeesThePeakResidentMemoryOfTheChild) {
  ChildRun run = runChild(
      "/bin/sh", {"-c", "x=$(head -c 40000000 /dev/zero | tr '\\0' a); x=; sleep 0.2"}, 30s);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_GT(run.peakResidentKilobytes, 39'000);
  EXPECT_LT(run.peakResidentKilobytes, 400'000);
  // The variable is the shell's own memory.
  EXPECT_GT(run.peakAnonymousKilobytes, 39'000);
  EXPECT_LE(run.peakAnonymousKilobytes, run.peakResidentKilobytes);
}

TEST(ChildProcess, KillsAChildPastItsLimitAndReportsAMissingProgram) {
  ChildRun slow = runChild("/bin/sleep", {"30"}, 1s);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, 128 + 9);
  EXPECT_LT(slow.elapsed, 10s);

  // What kept it from starting is the system's cause.
  for (const auto& [program, line] : std::vector<std::pair<std::string, std::string>>{
           {"/nonexistent/program", "cannot start /nonexistent/program: No such file or directory"},
           {"/", "cannot start /: Permission denied"}}) {
    ChildRun missing = runChild(program, {}, 5s);
    EXPECT_EQ(missing.exitCode, -1);
    ASSERT_EQ(missing.lines.size(), 1u);
    EXPECT_EQ(missing.lines[0], line);
  }
}

// Apart, each stream keeps its own lines: a test sees where a program wrote.
TEST(ChildProcess, ReadsStandardErrorApartWhenAsked) {
  ChildRun run = runChildApart(
      "/bin/sh", {"-c", "echo one; echo two >&2; echo three; printf four >&2; exit 5"}, 30s);
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(run.errorLines, (std::vector<std::string>{"two", "four"}));

  ChildRun quiet = runChildApart("/bin/sh", {"-c", "echo only >&2; sleep 20 & exit 1"}, 30s);
  EXPECT_EQ(quiet.exitCode, 1);
  EXPECT_LT(quiet.elapsed, 10s);
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_EQ(quiet.errorLines, (std::vector<std::string>{"only"}));
}

// A process the child started may keep the output pipe open after the child exits.
TEST(ChildProcess, DoesNotWaitForAGrandchildThatHoldsTheOutput) {
  ChildRun run = runChild("/bin/sh", {"-c", "echo parent; sleep 20 & exit 0"}, 30s);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_LT(run.elapsed, 10s);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"parent"}));
}

}  // namespace
}  // namespace tamrel
