// The main command: starts the loopback doubles and runs every deliverable against them as a
// user trying the system would, printing what each did and writing the pictures to one folder.
//
//   tamrel-demo [--pictures DIR]     (default: ./demo-pictures)
//
// The host app's connection commands run in this process; each extension runs as a program of
// its own, started with the flags that send it to the doubles, and its peak resident memory is
// reported beside the platform's budget for it. Exits non-zero when any step failed.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/host_app/host_app.hpp"
#include "platform/command_line/command_line.hpp"
#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/direct_demo.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace {

using namespace tamrel;
using namespace std::chrono_literals;

struct Outcome {
  std::string name;
  bool ok = false;
  long peakKilobytes = 0;
  long ownKilobytes = 0;     // anonymous memory: what a budget counts
  double goalMegabytes = 0;  // 0: not an extension, no budget
};

void heading(const std::string& text) {
  std::printf("\n== %s\n", text.c_str());
  std::fflush(stdout);
}

// The line in which the tunnel demo reports the memory of its own child, the tunnel:
// "TamrelLocalAutomation memory: own 3.1 MB of a 15 MB budget (resident 11.9 MB)".
bool readReportedMemory(const std::string& line, Outcome& outcome) {
  double own = 0, goal = 0, resident = 0;
  if (std::sscanf(line.c_str(),
                  "TamrelLocalAutomation memory: own %lf MB of a %lf MB budget "
                  "(resident %lf MB)",
                  &own, &goal, &resident) != 3)
    return false;
  outcome.ownKilobytes = static_cast<long>(own * 1024);
  outcome.peakKilobytes = static_cast<long>(resident * 1024);
  outcome.goalMegabytes = goal;
  return true;
}

// Runs one program, its output indented under the heading. `reportsChild`: the program runs
// the extension as its own child and reports that child's memory in a line of its output.
Outcome runProgram(const std::string& name, const std::filesystem::path& program,
                   const std::vector<std::string>& arguments, double goalMegabytes,
                   bool reportsChild = false) {
  heading(name);
  Outcome reported{name};
  bool hasReport = false;
  ChildRun run = runChild(program, arguments, 600s, [&](const std::string& line) {
    std::printf("   %s\n", line.c_str());
    std::fflush(stdout);
    if (reportsChild && readReportedMemory(line, reported)) hasReport = true;
  });
  Outcome outcome{name, run.exitCode == 0, run.peakResidentKilobytes, run.peakAnonymousKilobytes,
                  goalMegabytes};
  if (reportsChild) {
    outcome.peakKilobytes = hasReport ? reported.peakKilobytes : 0;
    outcome.ownKilobytes = reported.ownKilobytes;
    outcome.goalMegabytes = hasReport ? reported.goalMegabytes : 0;
  }
  if (run.timedOut) std::printf("   (stopped after 600 s)\n");
  if (!outcome.ok) std::printf("   %s failed (exit %d)\n", name.c_str(), run.exitCode);
  return outcome;
}

// Runs every step, its pictures written into `pictures` (made already).
int runDemo(std::filesystem::path pictures) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(pictures, error);
  if (error) cli::fail("--pictures", pictures, "cannot be used: " + error.message());
  pictures = absolute.lexically_normal();
  std::printf("pictures go to %s\n", pictures.c_str());

  std::vector<Outcome> outcomes;
  heading("direct transport");
  outcomes.push_back({"direct transport", runDirectTransportDemo(stdout) == 0});
  heading("host app");
  outcomes.push_back({"host app", runHostAppDemo(stdout) == 0});

  {
    TemporaryDirectory directory;
    ExtensionDoubles doubles(directory.path / "doubles");
    heading("loopback service for the extensions");
    std::printf("   service double on 127.0.0.1:%u, a paired device in %s\n", doubles.port(),
                (directory.path / "doubles" / "keychain").c_str());

    outcomes.push_back(runProgram("widget palettes", TAMREL_PALETTE_GALLERY,
                                  {(pictures / "palettes.png").string()}, 0));
    outcomes.push_back(runProgram("Live Activities", TAMREL_ACTIVITY_HOST,
                                  {"--demo", (pictures / "activities").string()}, 0));
    // The share sheet's extension shares a text and a file into a conversation through its
    // live page, worked in headless Chromium; a third of the platform's 120 MB ceiling.
    std::vector<std::string> share = doubles.arguments();
    share.insert(share.end(), {"--demo", (pictures / "share").string()});
    outcomes.push_back(runProgram("TamrelShare", TAMREL_SHARE, share, 40));

    std::vector<std::string> widgets = doubles.arguments();
    widgets.insert(widgets.end(), {"--demo", (pictures / "widgets").string()});
    outcomes.push_back(runProgram("TamrelWidgets", TAMREL_WIDGETS, widgets, 10));
    // The gallery picture for the README, drawn by a run of its own: composing the sheet holds
    // a large decoded image, which is the picture's cost, not the extension's.
    outcomes.push_back(runProgram("widget gallery", TAMREL_WIDGETS,
                                  {"--sheet", (pictures / "widgets" / "gallery.png").string(),
                                   // A fixed time, so the committed picture is drawn the same
                                   // on every run: Monday 14 December 2026, 18:21 UTC.
                                   "--now", "1797272460"},
                                  0));

    std::vector<std::string> broadcast = doubles.arguments();
    broadcast.insert(broadcast.end(), {"--demo", "--frames", "3"});
    outcomes.push_back(runProgram("TamrelBroadcast", TAMREL_BROADCAST, broadcast, 16));
  }

  // The tunnel demo makes a network namespace of its own before its process starts any thread,
  // and reports the tunnel process's memory itself (the tunnel is its child).
  outcomes.push_back(runProgram("TamrelLocalAutomation", TAMREL_TUNNEL_DEMO, {}, 0, true));

  heading("summary");
  int failed = 0;
  for (const Outcome& o : outcomes) {
    std::string memory;
    if (o.goalMegabytes > 0 && o.peakKilobytes > 0) {
      char text[128];
      std::snprintf(text, sizeof text,
                    ", own memory %.1f MB of a %.0f MB budget (resident %.1f MB)",
                    static_cast<double>(o.ownKilobytes) / 1024.0, o.goalMegabytes,
                    static_cast<double>(o.peakKilobytes) / 1024.0);
      memory = text;
    }
    std::printf("   %-24s %s%s\n", o.name.c_str(), o.ok ? "ok" : "FAILED", memory.c_str());
    if (!o.ok) ++failed;
  }
  std::printf("pictures: %s\n", pictures.c_str());
  if (failed > 0)
    throw std::runtime_error(std::to_string(failed) + " of " + std::to_string(outcomes.size()) +
                             " steps failed (see above)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: tamrel-demo [--pictures DIR]\n"
      "Runs every deliverable against the loopback doubles and writes their pictures to DIR\n"
      "(default ./demo-pictures).\n";
  return cli::runProgram("tamrel-demo", usage, [&] {
    std::filesystem::path pictures = "demo-pictures";
    cli::CommandLine line(argc, argv);
    while (!line.done()) {
      if (line.option("--pictures"))
        pictures = line.value("a folder");
      else
        line.refuseNext();
    }
    cli::makeFolder("--pictures", pictures);
    return runDemo(pictures);
  });
}
