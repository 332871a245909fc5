// The programs that write pictures, started as processes whose output is read line by line, as
// the main command relays it: each reports a picture on a line of its own once it is written,
// and a large picture is announced as soon as it is drawn, before it is compressed for keeping,
// so a reader of the output is never left waiting for long.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string printed(const ChildRun& run) {
  std::string out;
  for (const std::string& line : run.lines) out += line + "\n";
  return out;
}

// A large picture drawn, then compressed into one file.
struct Case {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;  // before the file
  std::string drawn;                   // the line that announces the drawing
};

TEST(PicturePrograms, AnnounceTheDrawingBeforeTheLongCompressionAndTheFileOnceWritten) {
  const std::vector<Case> cases = {
      {"the palettes", TAMREL_PALETTE_GALLERY, {}, "drew 19 palettes: 978 x 954 points"},
      {"the widget gallery",
       TAMREL_WIDGETS,
       {"--now", "1797272460", "--sheet"},
       "drew the gallery: 13 previews, 978 x 1402 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    const fs::path file = directory.path / "picture.png";
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(file.string());
    // Each line with whether the file was there when the line arrived.
    std::vector<std::string> seen;
    ChildRun run = runChild(c.program, arguments, 280s, [&](const std::string& line) {
      seen.push_back(line + (fs::exists(file) ? " (the file is there)" : " (no file yet)"));
    });
    ASSERT_EQ(run.exitCode, 0) << printed(run);
    ASSERT_EQ(seen.size(), 2u) << printed(run);
    EXPECT_EQ(seen[0], c.drawn + " (no file yet)");
    EXPECT_TRUE(seen[1].starts_with("wrote " + file.string() + " (")) << seen[1];
    EXPECT_TRUE(seen[1].ends_with(" KB) (the file is there)")) << seen[1];
  }
}

// The Live Activities' pictures are cut from one page: each draw is reported, in the order of
// the script, once its seven pictures are written.
TEST(PicturePrograms, TheActivityHostReportsEachDrawOnceItsPicturesAreWritten) {
  TemporaryDirectory directory;
  std::vector<std::string> seen;
  ChildRun run =
      runChild(TAMREL_ACTIVITY_HOST, {"--demo", directory.path.string()}, 280s,
               [&](const std::string& line) {
                 if (!line.starts_with("drew ")) return;
                 const std::string name = line.substr(5, line.find(' ', 5) - 5);
                 int written = 0;
                 for (const fs::directory_entry& entry : fs::directory_iterator(directory.path))
                   if (entry.path().filename().string().starts_with(name + "-")) ++written;
                 seen.push_back(line + ": " + std::to_string(written) + " written");
               });
  ASSERT_EQ(run.exitCode, 0) << printed(run);
  std::vector<std::string> expected;
  for (const char* name : {"task-fresh-dark", "task-fresh-light", "task-stale-dark",
                           "task-stale-light", "automation-fresh-dark", "automation-fresh-light",
                           "automation-stale-dark", "automation-stale-light"})
    expected.push_back(std::string("drew ") + name + " (7 pictures): 7 written");
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tamrel
