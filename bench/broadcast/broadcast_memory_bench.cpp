// Peak memory of the TamrelBroadcast process while it streams frames to the extensions'
// loopback service (which runs in this process, so the figures are the broadcast's alone), at
// screens up to 2048x2732. Goal: the process's own memory under 10 MB at every screen.
//
//   bench-broadcast-memory
//
// The child's /proc status is sampled every millisecond: VmHWM (the kernel's high-water mark of
// all resident pages), and the highest resident anonymous memory (heap and stacks: the
// process's own, the extension's working copies of a frame among them), resident shared memory
// (the captured frames, which the capture thread hands in as shared-memory surfaces, as the
// platform's are) and resident file pages (mostly shared libraries' code, shared with every
// process that maps them) seen. A tiny test card shows the process without frames to speak of.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/goal_rows.hpp"
#include "bench/command_line.hpp"
#include "platform/clock/clock.hpp"
#include "platform/imaging/jpeg.hpp"
#include "platform/imaging/pixel_buffer.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"
#include "testing/test_card/test_card.hpp"

extern char** environ;

namespace {

using namespace tamrel;

struct Peaks {
  long hwm = 0, anonymous = 0, shared = 0, file = 0;  // kilobytes
  int exitCode = -1;
};

// VmHWM, RssAnon, RssShmem and RssFile of `pid`; false once it cannot be read.
bool sample(pid_t pid, Peaks& peaks) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  bool read = false;
  auto take = [&line](const char* key, long& peak) {
    if (line.rfind(key, 0) != 0) return false;
    peak = std::max(peak, std::stol(line.substr(std::string(key).size())));
    return true;
  };
  while (std::getline(status, line))
    read = take("VmHWM:", peaks.hwm) || take("RssAnon:", peaks.anonymous) ||
           take("RssShmem:", peaks.shared) || take("RssFile:", peaks.file) || read;
  return read;
}

Peaks measure(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Peaks peaks;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return peaks;
  for (;;) {
    sample(pid, peaks);
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      peaks.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return peaks;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A busy screen: the card with gradients and fine noise, so its frames make large JPEGs.
void writeTexturedPictures(const std::filesystem::path& folder, std::size_t width,
                           std::size_t height) {
  std::filesystem::create_directories(folder);
  JPEGEncoder encoder;
  std::mt19937 random(7);
  for (int n = 0; n < 3; ++n) {
    PixelBuffer picture = makeTestCard(width, height, static_cast<std::uint64_t>(n) + 1);
    for (std::size_t y = 0; y < picture.height(); ++y) {
      std::uint8_t* row = picture.row(y);
      for (std::size_t x = 0; x < picture.width(); ++x) {
        int shade = static_cast<int>((x + y) * 64 / (width + height)) +
                    static_cast<int>(random() % 80);
        for (int c = 0; c < 3; ++c)
          row[4 * x + c] = static_cast<std::uint8_t>(row[4 * x + c] / 2 + shade);
      }
    }
    std::vector<std::uint8_t> jpeg = *encoder.encode(picture, 0.9);
    std::ofstream(folder / ("screen-" + std::to_string(n) + ".jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
  }
}

// What --help prints.
constexpr std::string_view usage =
    "usage: bench-broadcast-memory\n"
    "Streams frames of test cards and pictures at screens up to 2048x2732 from TamrelBroadcast\n"
    "to the loopback service, and prints the peak memory of each run against the goal of less\n"
    "than 10 MB of the process's own.\n";

}  // namespace

int main(int argc, char** argv) {
  return cli::runProgram("bench-broadcast-memory", usage, [&] {
    bench::takeNoArguments(argc, argv);
    TemporaryDirectory directory;
    ExtensionDoubles doubles(directory.path / "doubles");
    const std::filesystem::path pictures = directory.path / "pictures";
    const std::filesystem::path tallPictures = directory.path / "tall-pictures";
    writeTexturedPictures(pictures, 1920, 1080);
    writeTexturedPictures(tallPictures, 2048, 2732);

    struct Run {
      const char* screen;
      std::vector<std::string> flags;
    };
    const std::vector<Run> runs = {
        {"64x64 test card (no frame to speak of)", {"--card", "64x64"}},
        {"1920x1080 test card", {"--card", "1920x1080"}},
        {"1920x1080 textured pictures", {"--images", pictures.string(), "--seconds-each", "1"}},
        {"1170x2532 test card (a phone's screen)", {"--card", "1170x2532"}},
        {"2048x2732 test card", {"--card", "2048x2732"}},
        {"2048x2732 test card, turned (orientation 6)",
         {"--card", "2048x2732", "--orientation", "6"}},
        {"2048x2732 textured pictures", {"--images", tallPictures.string(), "--seconds-each", "1"}},
    };
    std::printf("%-44s %8s %8s %8s %8s %10s %s\n", "screen, 4 frames streamed", "VmHWM", "anon",
                "shared", "file", "largest", "");
    double largestOwn = 0;
    std::string largestScreen;
    bool failed = false;
    for (const Run& run : runs) {
      // Each run gets a freshly prepared session (the last run's stop closed it).
      doubles.onLoop([&doubles] {
        doubles.screen().prepare(
            ScreenShareSession{"screen-bench", "BENCH1", clock::now() + 3600, clock::now(), 0});
        return 0;
      });
      std::size_t before = doubles.onLoop([&doubles] { return doubles.screen().frames().size(); });
      std::vector<std::string> arguments = {TAMREL_BROADCAST};
      for (const std::string& a : doubles.arguments()) arguments.push_back(a);
      for (const char* a : {"--demo", "--frames", "4"}) arguments.push_back(a);
      arguments.insert(arguments.end(), run.flags.begin(), run.flags.end());
      Peaks peaks = measure(arguments);
      std::size_t largest = doubles.onLoop([&doubles, before] {
        std::size_t bytes = 0;
        auto frames = doubles.screen().frames();
        for (std::size_t i = before; i < frames.size(); ++i)
          bytes = std::max(bytes, frames[i].jpegBytes);
        return bytes;
      });
      std::printf("%-44s %6.1fMB %6.1fMB %6.1fMB %6.1fMB %8zuKB%s\n", run.screen,
                  peaks.hwm / 1024.0, peaks.anonymous / 1024.0, peaks.shared / 1024.0,
                  peaks.file / 1024.0, largest / 1024, peaks.exitCode == 0 ? "" : "  (failed)");
      failed = failed || peaks.exitCode != 0;
      if (peaks.anonymous / 1024.0 > largestOwn) {
        largestOwn = peaks.anonymous / 1024.0;
        largestScreen = run.screen;
      }
    }
    const double goal = 10.0;
    std::printf(
        "ROW broadcast process own memory, largest screen: %.2f MB (goal < %.2f MB) %s; the most "
        "resident anonymous memory of any run above (%s), captured frames in shared memory, "
        "the extension's own copies counted; load %.1f%s\n",
        largestOwn, goal, !failed && largestOwn < goal ? "met" : "not met", largestScreen.c_str(),
        tamrel::bench::loadAverage(), failed ? "; a run failed" : "");
    return failed ? 1 : 0;
  });
}
