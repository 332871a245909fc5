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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hosts/broadcast/broadcast_host.hpp"
#include "hosts/common/extension_process.hpp"
#include "platform/async/event_loop.hpp"

namespace tamrel {
namespace {

constexpr const char* usage =
    "usage: TamrelBroadcast [extension flags] [options]\n"
    "  --card WxH              capture a generated test card of this size (default 1920x1080)\n"
    "  --images DIR            capture the JPEG and PNG pictures of DIR in turn\n"
    "  --seconds-each S        seconds each picture stays on screen (default 3)\n"
    "  --fps N                 captured frames a second (default 10)\n"
    "  --orientation N         the orientation attached to every frame (1 to 8 turn it)\n"
    "  --frames N              finish once N frames were sent\n"
    "  --demo                  stream 3 frames (or --frames) without reading commands\n"
    "Commands on standard input, one a line: pause, resume, finish (also at its end).\n"
    "Extension flags:\n";

struct ProgramOptions {
  std::size_t cardWidth = 1920, cardHeight = 1080;
  std::optional<std::string> images;
  double secondsEach = 3.0;
  BroadcastHostOptions host;
  bool demo = false;
};

double numberOf(const std::string& flag, const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(flag + " needs a number, not \"" + text + "\"");
  return value;
}

std::int64_t integerOf(const std::string& flag, const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument(flag + " needs an integer, not \"" + text + "\"");
  return value;
}

ProgramOptions parse(const std::vector<std::string>& args) {
  ProgramOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--demo") {
      options.demo = true;
      continue;
    }
    if (i + 1 >= args.size()) throw std::invalid_argument("unknown or incomplete flag " + flag);
    const std::string& value = args[++i];
    if (flag == "--card") {
      std::size_t x = value.find('x');
      if (x == std::string::npos) throw std::invalid_argument("--card needs WIDTHxHEIGHT");
      std::int64_t w = integerOf(flag, value.substr(0, x));
      std::int64_t h = integerOf(flag, value.substr(x + 1));
      if (w <= 0 || h <= 0) throw std::invalid_argument("--card needs a positive size");
      options.cardWidth = static_cast<std::size_t>(w);
      options.cardHeight = static_cast<std::size_t>(h);
    } else if (flag == "--images") {
      options.images = value;
    } else if (flag == "--seconds-each") {
      options.secondsEach = numberOf(flag, value);
    } else if (flag == "--fps") {
      options.host.framesPerSecond = numberOf(flag, value);
    } else if (flag == "--orientation") {
      options.host.orientation = integerOf(flag, value);
    } else if (flag == "--frames") {
      options.host.frames = integerOf(flag, value);
      if (*options.host.frames < 1) throw std::invalid_argument("--frames needs 1 or more");
    } else {
      throw std::invalid_argument("unknown flag " + flag);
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
      if (!(*host)->command(line) && !line.empty())
        std::fprintf(stdout, "unknown command \"%s\" (pause, resume, finish)\n", line.c_str());
      std::fflush(stdout);
    });
  }

  std::shared_ptr<BroadcastHost*> host_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

int run(std::vector<std::string> args) {
  ExtensionProcessOptions extension = takeExtensionOptions(args);
  ProgramOptions options = parse(args);
  FrameSource source = options.images
                           ? FrameSource::folder(*options.images, options.secondsEach)
                           : FrameSource::testCard(options.cardWidth, options.cardHeight);
  ExtensionProcess process(extension);
  // Lines go out as they happen, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 0;
  {
    BroadcastHost host(std::move(source), options.host, stdout);
    std::optional<CommandReader> reader;
    host.start();
    if (!options.demo) reader.emplace(host);
    EventLoop::runWhile([&] { return !host.over(); });
    status = host.exitStatus();
    if (host.outcome().error) std::fprintf(stdout, "failed: %s\n", host.outcome().error->c_str());
  }
  EventLoop::runUntilIdle();
  return status;
}

}  // namespace
}  // namespace tamrel

int main(int argc, char** argv) {
  // Lines reach a pipe (the demo, a log) as they are written, not when the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A frame's upload is large and short-lived (its JPEG, the Base64 text and the request around
  // it): give each large piece its own mapping, returned at once when freed, rather than letting
  // the allocator raise its threshold and keep freed pieces in its heaps. (The captured frames
  // themselves are shared-memory surfaces, not the allocator's.)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  try {
    return tamrel::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "TamrelBroadcast: %s\n%s%s", e.what(), tamrel::usage,
                 tamrel::extensionOptionsUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TamrelBroadcast: %s\n", e.what());
    return 1;
  }
}
