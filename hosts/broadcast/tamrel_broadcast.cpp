// TamrelBroadcast: the screen broadcast extension in a process of its own, with the system's
// part played around it: the screen is captured from a generated test card or a folder of
// pictures, and the user's commands come from standard input, one a line: "pause", "resume",
// "finish" (the end of the input finishes too).
//
//   TamrelBroadcast <extension flags> [--card WxH | --images DIR [--seconds-each S]]
//                   [--fps N] [--orientation N] [--frames N] [--demo]
//
// --demo streams a few frames (3, or --frames) without reading commands, then finishes; it
// exits 0 only when every frame was accepted and the session was closed.

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "hosts/broadcast/broadcast_host.hpp"
#include "hosts/broadcast/capture_thread.hpp"
#include "hosts/common/extension_process.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/encoding/utf8.hpp"

namespace tamrel {
namespace {

const std::string usage =
    std::string(
        "usage: TamrelBroadcast [extension flags] [options]\n"
        "  --card WxH              capture a generated test card of this size (default 1920x1080)\n"
        "  --images DIR            capture the JPEG and PNG pictures of DIR in turn\n"
        "  --seconds-each S        seconds each picture stays on screen (default 3)\n"
        "  --fps N                 captured frames a second (default 10)\n"
        "  --orientation N         the orientation attached to every frame (1 to 8)\n"
        "  --frames N              finish once N frames were sent\n"
        "  --demo                  stream 3 frames (or --frames) without reading commands\n"
        "Commands on standard input, one a line: pause, resume, finish (also at its end).\n"
        "Extension flags:\n") +
    extensionOptionsUsage;

struct ProgramOptions {
  ExtensionProcessOptions extension = defaultExtensionOptions();
  std::size_t cardWidth = 1920, cardHeight = 1080;
  std::optional<std::filesystem::path> images;
  double secondsEach = 3.0;
  BroadcastHostOptions host;
  bool demo = false;
};

ProgramOptions parse(cli::CommandLine& line) {
  ProgramOptions options;
  while (!line.done()) {
    if (readExtensionOption(line, options.extension)) continue;
    if (line.option("--demo")) {
      options.demo = true;
    } else if (line.option("--card")) {
      const std::string sizeNeeds =
          "WIDTHxHEIGHT, each from 1 to " + std::to_string(maximumPictureSide);
      const std::string size = line.value(sizeNeeds);
      std::size_t sides[2] = {0, 0};
      const char* at = size.data();
      const char* const end = size.data() + size.size();
      for (int i = 0; i < 2; ++i) {
        auto [next, error] = std::from_chars(at, end, sides[i]);
        const bool last = i == 1;
        if (error != std::errc() || sides[i] < 1 || sides[i] > maximumPictureSide ||
            (last ? next != end : next == end || *next != 'x'))
          throw cli::UsageError("--card needs " + sizeNeeds + ", not \"" + repairedUTF8(size) +
                                "\"");
        at = next + 1;
      }
      options.cardWidth = sides[0];
      options.cardHeight = sides[1];
    } else if (line.option("--images")) {
      options.images = line.value("a folder");
    } else if (line.option("--seconds-each")) {
      options.secondsEach = line.number();
      if (!(options.secondsEach > 0))
        throw cli::UsageError("--seconds-each needs a number above 0");
    } else if (line.option("--fps")) {
      options.host.framesPerSecond = line.number();
      if (!(options.host.framesPerSecond >= minimumCaptureRate &&
            options.host.framesPerSecond <= maximumCaptureRate))
        throw cli::UsageError("--fps needs a number from 0.1 to 120");
    } else if (line.option("--orientation")) {
      // The eight orientations of an image (EXIF's numbering); the host passes other numbers
      // on for the tests of the extension, but a user's number outside them is a mistake.
      options.host.orientation = line.integer(1, 8);
    } else if (line.option("--frames")) {
      options.host.frames = line.integer(1, INT64_MAX);
    } else {
      line.refuseNext();
    }
  }
  if (options.demo) {
    if (!options.host.frames) options.host.frames = 3;
    // Frames pass at most every 3 seconds; allow for a slow start on a loaded machine.
    options.host.timeLimit = 3.0 * static_cast<double>(*options.host.frames) + 60;
  }
  return options;
}

// Reads command lines from standard input on a thread of its own and hands each to the loop;
// the end of the input is a finish.
class CommandReader {
 public:
  explicit CommandReader(BroadcastHost& host) : host_(std::make_shared<BroadcastHost*>(&host)) {
    thread_ = std::thread([this, weak = std::weak_ptr(host_)] { run(weak); });
  }
  // On the loop's thread: commands still queued for the loop are dropped.
  ~CommandReader() {
    stopping_ = true;
    thread_.join();
    host_.reset();
  }

 private:
  void run(const std::weak_ptr<BroadcastHost*>& host) {
    std::string pending;
    char buffer[256];
    while (!stopping_) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      int ready = ::poll(&in, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      ssize_t n = ready < 0 ? 0 : ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        send(host, "finish");
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        send(host, pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
  static void send(const std::weak_ptr<BroadcastHost*>& weak, std::string line) {
    EventLoop::post([weak, line = std::move(line)] {
      auto host = weak.lock();
      if (!host) return;
      // A command it does not know is a mistake of the user's: named on standard error.
      std::fflush(stdout);
      if (!(*host)->command(line) && !line.empty())
        std::fprintf(stderr, "TamrelBroadcast: unknown command \"%s\" (pause, resume, finish)\n",
                     cli::oneLine(line).c_str());
      std::fflush(stdout);
    });
  }

  std::shared_ptr<BroadcastHost*> host_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// The pictures of --images; a folder that cannot be used is named with the flag.
FrameSource imagesFolder(const std::filesystem::path& folder, double secondsEach) {
  try {
    return FrameSource::folder(folder, secondsEach);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("--images ") + e.what());
  }
}

int run(cli::CommandLine& line) {
  ProgramOptions options = parse(line);
  FrameSource source = options.images
                           ? imagesFolder(*options.images, options.secondsEach)
                           : FrameSource::testCard(options.cardWidth, options.cardHeight);
  for (const FrameSource::Skipped& skipped : source.skipped())
    std::fprintf(stdout, "skipped %s: it %s\n", skipped.file.c_str(), skipped.problem.c_str());
  ExtensionProcess process(options.extension);
  int status = 0;
  std::optional<std::string> failure;
  {
    BroadcastHost host(std::move(source), options.host, stdout);
    std::optional<CommandReader> reader;
    // The host ends the extension with SIGINT or SIGTERM: the broadcast is finished as the
    // system finishes it, so the extension closes its session before the program exits.
    boost::asio::signal_set signals(EventLoop::context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (!error) host.command("finish");
    });
    host.start();
    if (!options.demo) reader.emplace(host);
    EventLoop::runWhile([&] { return !host.over(); });
    signals.cancel();
    status = host.exitStatus();
    const BroadcastHost::Outcome& outcome = host.outcome();
    failure = outcome.error;
    if (!failure && outcome.accepted != outcome.sent)
      failure = std::to_string(outcome.sent - outcome.accepted) + " of " +
                std::to_string(outcome.sent) + " frames sent were not accepted" +
                (outcome.cause ? " (cause: " + *outcome.cause + ")" : "");
    if (!failure && status != 0)
      failure = "the broadcast finished after " + std::to_string(outcome.sent) + " of " +
                std::to_string(options.host.frames.value_or(0)) + " frames";
  }
  EventLoop::runUntilIdle();
  if (failure) throw std::runtime_error(*failure);
  return status;
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  // A frame's upload is large and short-lived (its JPEG, the Base64 text and the request around
  // it): give each large piece its own mapping, returned at once when freed, rather than letting
  // the allocator raise its threshold and keep freed pieces in its heaps. (The captured frames
  // themselves are shared-memory surfaces, not the allocator's.)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return tamrel::cli::runProgram("TamrelBroadcast", tamrel::usage, [&] {
    tamrel::cli::CommandLine line(argc, argv);
    return tamrel::run(line);
  });
}
