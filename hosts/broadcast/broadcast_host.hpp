#pragma once
// The system around the screen broadcast extension, as TamrelBroadcast plays it: it creates the
// extension's SampleHandler, starts the broadcast, captures the screen on a thread of its own,
// takes the user's pause, resume and finish, and shows what happened as plain lines.
//
//   BroadcastHost host(options, stdout);
//   host.start();
//   host.command("pause");
//   EventLoop::runWhile([&] { return !host.over(); });
//   return host.exitStatus();
//
// Everything but the capture thread runs on the event loop; create, command and destroy the host
// on the loop's thread. When the extension ends the broadcast itself (with a message for the
// user), the host stops capturing and finishes the broadcast as a user's finish would, so that
// the extension closes its session.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/broadcast/sample_handler.hpp"
#include "hosts/broadcast/capture_thread.hpp"
#include "hosts/broadcast/frame_source.hpp"

namespace tamrel {

struct BroadcastHostOptions {
  double framesPerSecond = 10;
  // The orientation attachment of every frame (1 to 8 turn it; other numbers are passed on
  // as they are).
  std::optional<std::int64_t> orientation;
  // Finish once this many frames have been sent.
  std::optional<std::int64_t> frames;
  // Finish, as failed, when the broadcast has not ended this many seconds after its start.
  std::optional<double> timeLimit;
};

class BroadcastHost {
 public:
  BroadcastHost(FrameSource source, BroadcastHostOptions options, std::FILE* out,
                SampleHandler::EngineFactory makeEngine = nullptr);
  ~BroadcastHost();
  BroadcastHost(const BroadcastHost&) = delete;
  BroadcastHost& operator=(const BroadcastHost&) = delete;

  void start();
  // "pause", "resume" or "finish" (surrounding white space ignored); false for anything else.
  bool command(std::string_view line);

  // The broadcast has finished and the extension has closed its session.
  bool over() const { return over_; }

  // 0 when the broadcast ran and finished as asked: the extension did not end it with a
  // message, every frame sent was accepted, and the frames asked for were sent. Else 1.
  int exitStatus() const;

  struct Outcome {
    std::optional<std::string> session;
    std::int64_t sent = 0;
    std::int64_t accepted = 0;
    std::optional<std::string> error;  // the extension's message, or why the host gave up
    // The last failure of a request the extension reported (why it could not connect, for
    // one), which its own message does not say.
    std::optional<std::string> cause;
  };
  const Outcome& outcome() const { return outcome_; }
  SampleHandler& handler() { return *handler_; }

 private:
  void finishBroadcast();
  void extensionEnded(const std::string& message);

  BroadcastHostOptions options_;
  std::FILE* out_;
  std::unique_ptr<SampleHandler> handler_;
  std::unique_ptr<CaptureThread> capture_;
  std::string description_;
  Outcome outcome_;
  bool finishing_ = false;
  bool over_ = false;
  // Keeps the loop waiting for the capture thread's frames while the broadcast lasts.
  struct LoopHold;
  std::unique_ptr<LoopHold> hold_;
  std::shared_ptr<BroadcastHost*> self_;
};

}  // namespace tamrel
