// Peak memory of each extension process while it does its work, against its budget: a third of
// the platform's memory ceiling for that kind of extension. Two figures per process: its peak
// resident memory (VmHWM, every page, the shared libraries' clean pages among them) and its
// peak own memory (RssAnon: heap, stacks, buffers), which is what the platform's ceiling counts
// and what the budget is checked against. Each extension runs as a program of its own against
// the loopback doubles (which run in this process, or as a program of their own for the
// tunnel), so the figures are the extension's alone; a browser that an extension starts to draw
// its views is a process of its own and not counted.
//
//   bench-extension-memory

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/command_line.hpp"
#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"
#include "testing/network_namespace/network_namespace.hpp"
#include "testing/tunnel_run/tunnel_run.hpp"

namespace {

using namespace tamrel;
using namespace std::chrono_literals;

// An extension program and what it does for the figure: its own non-interactive demo run.
struct Program {
  const char* extension;
  const char* work;
  double budgetMegabytes;
  const char* path;
  std::vector<std::string> arguments;
};

struct Figure {
  std::string extension;
  std::string work;
  double budgetMegabytes = 0;
  long peakKilobytes = -1;  // -1: did not run
  long ownKilobytes = -1;
  std::string note;
};

// The tunnel carries echoes of every size and a bulk transfer, so its ring and buffers fill.
Figure measureTunnel(const std::filesystem::path& executable, const NetworkNamespace& space) {
  Figure figure{"TamrelLocalAutomation", "echoes and 16 MiB through the lab link", 15, -1, -1, ""};
  if (!space.entered) {
    figure.note = "skipped: " + space.reason;
    return figure;
  }
  try {
    TunnelRun run(executable);
    run.probe();
    if (!run.waitConnected()) {
      figure.note = "the lab link did not connect";
      return figure;
    }
    EchoServer server("10.7.0.2", 49152);
    EchoClient client("10.7.0.2", "10.7.0.1", 49152);
    bool ok = true;
    auto sample = [&] {
      figure.ownKilobytes = std::max(figure.ownKilobytes, anonymousResidentKilobytes(run.pid()));
    };
    for (std::size_t size : {64, 1024, 65536}) ok = client.roundTrip(size) && ok;
    for (int i = 0; i < 64; ++i) {
      ok = client.roundTrip(256 * 1024) && ok;
      sample();
    }
    figure.peakKilobytes = run.peakResidentKilobytes();
    if (!ok) figure.note = "an echo came back wrong";
  } catch (const std::exception& e) {
    figure.note = e.what();
  }
  return figure;
}

Figure measureProgram(std::string extension, std::string work, double budget,
                      const std::filesystem::path& program, std::vector<std::string> arguments) {
  Figure figure{std::move(extension), std::move(work), budget, -1, -1, ""};
  ChildRun run = runChild(program, arguments, 600s);
  figure.peakKilobytes = run.peakResidentKilobytes;
  figure.ownKilobytes = run.peakAnonymousKilobytes;
  if (run.exitCode != 0) {
    figure.note = "exit " + std::to_string(run.exitCode);
    if (!run.lines.empty()) figure.note += ": " + run.lines.back();
  }
  return figure;
}

// What --help prints.
constexpr std::string_view usage =
    "usage: bench-extension-memory\n"
    "Runs each extension program at its work against the loopback doubles, and prints its peak\n"
    "resident and own memory against its budget.\n";

}  // namespace

int main(int argc, char** argv) {
  return cli::runProgram("bench-extension-memory", usage, [&] {
    bench::takeNoArguments(argc, argv);
    // First, before any thread: the tunnel's TUN device and packets stay in a namespace of ours.
    const NetworkNamespace& space = enterPrivateNetworkNamespace();
    const std::filesystem::path built =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();

    std::vector<Figure> figures;
    {
      TemporaryDirectory directory;
      ExtensionDoubles doubles(directory.path / "doubles");
      const std::filesystem::path out = directory.path / "pictures";
      const std::vector<Program> programs = {
          {"TamrelShare",
           "a text and a file shared through its live page",
           40,
           TAMREL_SHARE,
           {"--demo", (out / "share").string()}},
          {"TamrelWidgets",
           "gallery, 13 widgets loaded and drawn, a tick",
           10,
           TAMREL_WIDGETS,
           {"--demo", (out / "widgets").string()}},
          {"TamrelBroadcast",
           "5 frames of a 1920x1080 test card streamed",
           16,
           TAMREL_BROADCAST,
           {"--demo", "--frames", "5"}},
      };
      for (const Program& p : programs) {
        std::vector<std::string> arguments = doubles.arguments();
        arguments.insert(arguments.end(), p.arguments.begin(), p.arguments.end());
        figures.push_back(
            measureProgram(p.extension, p.work, p.budgetMegabytes, p.path, arguments));
      }
    }
    figures.push_back(
        measureTunnel(built / "../../hosts/local_automation/TamrelLocalAutomation", space));

    auto megabytes = [](long kilobytes) {
      char text[32] = "-";
      if (kilobytes >= 0)
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kilobytes) / 1024.0);
      return std::string(text);
    };
    std::printf("%-22s %-44s %8s %8s %8s\n", "extension", "work", "peak RSS", "own peak", "budget");
    for (const Figure& f : figures) {
      std::string verdict = f.ownKilobytes < 0                             ? ""
                            : f.ownKilobytes <= f.budgetMegabytes * 1024.0 ? "  within"
                                                                           : "  OVER";
      std::printf("%-22s %-44s %8s %8s %8.0f%s%s%s\n", f.extension.c_str(), f.work.c_str(),
                  megabytes(f.peakKilobytes).c_str(), megabytes(f.ownKilobytes).c_str(),
                  f.budgetMegabytes, verdict.c_str(), f.note.empty() ? "" : "  ", f.note.c_str());
    }
    std::printf("(MB; \"own\" is the process's anonymous memory, what the budget counts)\n");
    return 0;
  });
}
