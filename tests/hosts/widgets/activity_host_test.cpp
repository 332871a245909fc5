/*
 * Runs the activity host program through the shell and judges it only by its merged output, its
 * exit status and the PNG files it leaves behind. The fixture gives each test a fresh directory
 * named after the test process's pid, writes each JSON script to one file in it, and removes the
 * directory afterwards. One test plays a full script and decodes every drawn region. The other
 * feeds malformed scripts and expects exit status 1, a single-line message naming the field, and
 * no output directory.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/png.hpp"

namespace {

namespace fs = std::filesystem;

// status holds the raw wait status from pclose, not the exit code, so callers apply WEXITSTATUS
// before comparing with a nonzero code.
struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::string& command) {
  Outcome r{0, {}};
  // Redirecting stderr into the pipe puts the program's error messages into output, which the
  // bad-script cases search.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  // pclose reports exit code 1 as a wait status whose high byte is 1, which is why the bad-script
  // test decodes it. Comparing the raw value with 0 still detects a clean exit.
  r.status = pclose(pipe);
  return r;
}

class ActivityHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel test processes apart, and remove_all clears anything left by an
    // earlier run that had the same pid.
    dir = fs::temp_directory_path() / ("tamrel-activity-host-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Every call overwrites the same script.json, so the loop over bad scripts reuses one file.
  std::string script(const std::string& text) {
    fs::path file = dir / "script.json";
    std::ofstream(file) << text;
    return file.string();
  }
  fs::path dir;
};

// The host app starts an activity, updates it, taps its buttons (the intents come back to the
// host app), marks it stale and draws every region.
TEST_F(ActivityHost, RunsAScriptAndDrawsEveryRegion) {
  // The Refresh tap comes after the end step, so the output must never mention it.
  std::string file = script(R"({"kind":"automation","now":1700000600,
      "attributes":{"connection":"lab-1","started":721692800},
      "state":{"phase":"starting","completed":0,"total":0,"verified":0,"deadline":0},
      "steps":[{"update":{"phase":"running","completed":3,"total":8,"verified":1700000480,"deadline":0}},
               {"tap":"Stop"},{"stale":true},{"draw":"a","scheme":"light"},{"end":true},{"tap":"Refresh"}]})");
  Outcome r = run(std::string(TAMREL_ACTIVITY_HOST) + " " + file + " " + (dir / "out").string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("host app performs StopLabAutomationIntent {\"connection\":\"lab-1\"}"),
            std::string::npos)
      << r.output;
  // This search covers the whole output, so even an echo of the Refresh step would fail the test.
  EXPECT_EQ(r.output.find("Refresh"), std::string::npos) << "nothing runs after the end";
  for (const char* region : {"lock-screen", "expanded-leading", "expanded-trailing",
                             "expanded-bottom", "compact-leading", "compact-trailing", "minimal"}) {
    // Files are named from the draw step's name "a", a dash and the region, for example
    // a-minimal.png.
    fs::path png = dir / "out" / (std::string("a-") + region + ".png");
    ASSERT_TRUE(fs::exists(png)) << png;
    std::ifstream in(png, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    tamrel::ui::Image image = tamrel::ui::decodePNG(bytes);
    EXPECT_GT(image.width, 0);
    if (std::string(region) == "lock-screen") {
      // Only the lock-screen region has a width that is checked exactly: 364 * 2 = 728 pixels.
      EXPECT_EQ(image.width, 364 * 2);
    }
  }
}

// A script is checked whole before anything is drawn; the failure names the field.
TEST_F(ActivityHost, ABadScriptNamesTheFieldAndDrawsNothing) {
  const std::string state =
      R"("state":{"phase":"running","completed":3,"total":8,"verified":1700000480,"deadline":0})";
  const std::string start =
      R"({"kind":"automation","attributes":{"connection":"lab-1","started":0},)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "is not a JSON object"},
      {R"({"attributes":{}})", "the script's \"kind\" is missing"},
      {R"({"kind":7})", "the script's \"kind\" must be a string"},
      {R"({"kind":"other"})", "the script's \"kind\" must be \"task\" or \"automation\""},
      {R"({"kind":"task","attributes":{"context":"K"},"state":{}})",
       "the script's \"state.status\": No value associated with key \"status\"."},
      {start + R"("steps":[]})", "the script's \"state\" is missing"},
      {R"({"kind":"automation","attributes":{"connection":5,"started":0},)" + state + "}",
       "the script's \"attributes.connection\""},
      {start +
           R"("state":{"phase":"running","completed":"3","total":8,"verified":0,"deadline":0}})",
       "the script's \"state.completed\""},
      {start + state + R"(,"now":"soon"})", "the script's \"now\" must be a number"},
      {start + state + R"(,"steps":{}})", "the script's \"steps\" must be an array"},
      {start + state + R"(,"steps":[{"draw":"a"},{"jump":true}]})",
       "the script's \"steps[1]\" is not a step (update, stale, tap, draw or end)"},
      {start + state + R"(,"steps":[{"draw":"a"},{"tap":5}]})",
       "the script's \"steps[1].tap\" must be a string"},
      {start + state + R"(,"steps":[{"draw":"a","scheme":"sepia"}]})",
       "the script's \"steps[0].scheme\" must be \"light\" or \"dark\""},
      {start + state + R"(,"steps":[{"draw":"a"},{"update":{"phase":"running"}}]})",
       "the script's \"steps[1].update.completed\": No value associated with key"},
  };
  // Every case uses the same output path, and that path stays absent because nothing is drawn.
  for (const auto& [text, message] : cases) {
    Outcome r =
        run(std::string(TAMREL_ACTIVITY_HOST) + " " + script(text) + " " + (dir / "out").string());
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << text;
    EXPECT_NE(r.output.find("tamrel-activity-host: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << text << "\n" << r.output;
    // The first newline must be the last character, so the message is exactly one line.
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line: " << r.output;
    EXPECT_FALSE(fs::exists(dir / "out")) << text;
  }
}

}  // namespace
