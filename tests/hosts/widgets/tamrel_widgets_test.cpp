// TamrelWidgets as a process of its own against the extensions' loopback service in this
// process: a fresh snapshot drawn, the gallery's previews and the placed widgets each reported
// once their pictures are written, a checklist item ticked and redrawn; then, with the service
// gone, the saved copy drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/png.hpp"
#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool hasLine(const ChildRun& run, const std::string& text) {
  return std::any_of(run.lines.begin(), run.lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string output(const ChildRun& run) {
  std::string out;
  for (const std::string& line : run.lines) out += line + "\n";
  return out;
}

// A drawn widget: a PNG of its family's size at two pixels per point.
void expectPicture(const fs::path& file, int width, int height) {
  ASSERT_TRUE(fs::exists(file)) << file;
  std::vector<std::uint8_t> bytes(fs::file_size(file));
  FILE* in = std::fopen(file.c_str(), "rb");
  ASSERT_TRUE(in);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), in), bytes.size());
  std::fclose(in);
  ui::Image image = ui::decodePNG(bytes);
  EXPECT_EQ(image.width, width * 2) << file;
  EXPECT_EQ(image.height, height * 2) << file;
}

// The pictures in `folder`: "N previews, M widgets" (the gallery's files, the others).
std::string picturesIn(const fs::path& folder) {
  int previews = 0, widgets = 0;
  if (fs::exists(folder))
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      ++(entry.path().filename().string().starts_with("gallery-") ? previews : widgets);
  return std::to_string(previews) + " previews, " + std::to_string(widgets) + " widgets";
}

TEST(TamrelWidgetsProgram, DrawsFreshTicksAnItemThenDrawsTheSavedCopyWhenTheServiceIsGone) {
  TemporaryDirectory directory;
  std::vector<std::string> flags;
  {
    ExtensionDoubles doubles(directory.path / "doubles");
    flags = doubles.arguments();
    std::vector<std::string> args = flags;
    fs::path fresh = directory.path / "fresh";
    args.insert(args.end(), {"--demo", fresh.string()});
    // The lines that report the drawings, with the pictures written when each arrived.
    std::vector<std::string> reported;
    ChildRun run = runChild(TAMREL_WIDGETS, args, 280s, [&](const std::string& line) {
      if (line.starts_with("gallery: ") || line.starts_with("widgets: "))
        reported.push_back(line.substr(0, 8) + " " + picturesIn(fresh));
    });
    ASSERT_EQ(run.exitCode, 0) << output(run);
    EXPECT_EQ(reported, (std::vector<std::string>{"gallery: 13 previews, 0 widgets",
                                                  "widgets: 13 previews, 13 widgets"}));
    EXPECT_TRUE(hasLine(run, "gallery: Your day, Up next, Checklist, A quick thought"))
        << output(run);
    EXPECT_TRUE(hasLine(run, "snapshot loads: 10 fresh, 0 saved copy, 0 without data"))
        << output(run);
    EXPECT_TRUE(hasLine(run, "completion sent, every timeline reloaded")) << output(run);
    EXPECT_TRUE(hasLine(run, "opens tamrel://workspace?action=new")) << output(run);

    // The double received one completion and ticked the item; every widget loaded again.
    auto [completions, requests] = doubles.onLoop([&doubles] {
      return std::make_pair(doubles.widgets().completions(), doubles.widgets().snapshotRequests());
    });
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 200);
    EXPECT_TRUE(hasLine(run, "tapped \"Complete " + completions[0].text + "\"")) << output(run);
    EXPECT_EQ(requests, 20);
    std::string after;
    for (const std::string& line : run.lines)
      if (line.starts_with("the checklist widget now shows:")) after = line;
    ASSERT_FALSE(after.empty()) << output(run);
    EXPECT_EQ(after.find(completions[0].text), std::string::npos) << after;

    expectPicture(fresh / "TamrelPlan-systemLarge.png", 364, 382);
    expectPicture(fresh / "TamrelNext-systemMedium.png", 364, 170);
    expectPicture(fresh / "TamrelNext-accessoryRectangular.png", 172, 76);
    expectPicture(fresh / "TamrelChecklist-systemSmall.png", 170, 170);
    expectPicture(fresh / "TamrelChecklist-systemMedium-ticked.png", 364, 170);
    expectPicture(fresh / "gallery-TamrelCapture-accessoryCircular.png", 76, 76);
  }

  // The service is gone (its port refuses connections): the saved copy stands in, and its items
  // cannot be ticked.
  std::vector<std::string> args = flags;
  args.insert(args.end(), {"--demo", (directory.path / "offline").string()});
  ChildRun run = runChild(TAMREL_WIDGETS, args, 280s);
  ASSERT_EQ(run.exitCode, 0) << output(run);
  EXPECT_TRUE(hasLine(run, "snapshot loads: 0 fresh, 10 saved copy, 0 without data"))
      << output(run);
  EXPECT_TRUE(hasLine(run, "the widgets show the saved copy (offline)")) << output(run);
  EXPECT_TRUE(hasLine(run, "no tick")) << output(run);
  expectPicture(directory.path / "offline" / "TamrelPlan-systemMedium.png", 364, 170);
}

TEST(TamrelWidgetsProgram, BadFlagsAreRefusedWithUsage) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--demo"},
        std::vector<std::string>{"--clock", "13", "--demo", "x"},
        std::vector<std::string>{"--now", "soon", "--demo", "x"},
        std::vector<std::string>{"--color", "red"}, std::vector<std::string>{}}) {
    ChildRun run = runChild(TAMREL_WIDGETS, args, 60s);
    EXPECT_EQ(run.exitCode, 64) << output(run);
    EXPECT_TRUE(hasLine(run, "usage: TamrelWidgets")) << output(run);
  }
}

}  // namespace
}  // namespace tamrel
