// Peak memory of the TamrelBroadcast process while it streams frames to the extensions'
// loopback service (which runs in this process, so the figures are the broadcast's alone).
// Goal: under 16 MB, a third of the platform's ceiling for a broadcast extension.
//
//   bench-broadcast-memory
//
// The child's /proc status is sampled every millisecond: VmHWM (the kernel's high-water mark of
// all resident pages), and the highest resident anonymous memory (heap, stacks, frames: the
// process's own) and resident file pages (mostly shared libraries' code, shared with every
// process that maps them) seen. A tiny test card shows the process without frames.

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
#include <thread>
#include <vector>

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
  long hwm = 0, anonymous = 0, file = 0;  // kilobytes
  int exitCode = -1;
};

// VmHWM, RssAnon and RssFile of `pid`; false once it cannot be read.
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
           take("RssFile:", peaks.file) || read;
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
void writeTexturedPictures(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  JPEGEncoder encoder;
  std::mt19937 random(7);
  for (int n = 0; n < 3; ++n) {
    PixelBuffer picture = makeTestCard(1920, 1080, static_cast<std::uint64_t>(n) + 1);
    for (std::size_t y = 0; y < picture.height(); ++y) {
      std::uint8_t* row = picture.row(y);
      for (std::size_t x = 0; x < picture.width(); ++x) {
        int shade = static_cast<int>((x + y) * 64 / 3000) + static_cast<int>(random() % 80);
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

}  // namespace

int main() {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  const std::filesystem::path pictures = directory.path / "pictures";
  writeTexturedPictures(pictures);

  struct Run {
    const char* screen;
    std::vector<std::string> flags;
  };
  const std::vector<Run> runs = {
      {"64x64 test card (no frame to speak of)", {"--card", "64x64"}},
      {"1920x1080 test card", {"--card", "1920x1080"}},
      {"1920x1080 textured pictures", {"--images", pictures.string(), "--seconds-each", "1"}},
      {"1170x2532 test card (a phone's screen)", {"--card", "1170x2532"}},
  };
  std::printf("%-40s %8s %8s %8s %10s %s\n", "screen, 4 frames streamed", "VmHWM", "anon", "file",
              "largest", "");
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
    std::printf("%-40s %6.1fMB %6.1fMB %6.1fMB %8zuKB%s\n", run.screen, peaks.hwm / 1024.0,
                peaks.anonymous / 1024.0, peaks.file / 1024.0, largest / 1024,
                peaks.exitCode == 0 ? "" : "  (failed)");
  }
  std::printf("goal: under 16 MB of the process's own memory\n");
  return 0;
}
