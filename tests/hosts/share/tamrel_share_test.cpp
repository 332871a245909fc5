// TamrelShare as a process of its own against the extensions' loopback service: what its command
// line shares reaches the workspace through the page, even where it is not UTF-8.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process/child_process.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/extension_doubles/extension_doubles.hpp"

namespace tamrel {
namespace {

using namespace std::chrono_literals;

std::string shareOutput(const ChildRun& run) {
  std::string out;
  for (const std::string& line : run.lines) out += line + "\n";
  return out;
}

// A text given as bytes that are not UTF-8 and a file whose name is the byte 0xFF (any Latin-1
// name on Linux): the share is sent, with U+FFFD in their place, and the file's bytes arrive.
TEST(TamrelShareProgram, SharesATextAndAFileNameThatAreNotUTF8) {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  const std::filesystem::path file = directory.path / "\xff";
  std::ofstream(file) << "four";
  std::vector<std::string> arguments = doubles.arguments();
  arguments.insert(arguments.end(), {"--text", "bad \xff byte", "--file", file.string(), "--demo",
                                     (directory.path / "pictures").string()});
  ChildRun run = runChild(TAMREL_SHARE, arguments, 300s);
  ASSERT_EQ(run.exitCode, 0) << shareOutput(run);

  const std::string replaced = "\xEF\xBF\xBD";
  auto [messages, requests] = doubles.onLoop([&doubles] {
    return std::make_pair(doubles.share().messages(), doubles.share().requests());
  });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "bad " + replaced + " byte\n\nCan we fit this into Saturday?");
  ASSERT_EQ(messages[0].files.size(), 1u);
  std::vector<std::string> uploads;
  for (const ShareRequest& request : requests)
    if (!request.filename.empty())
      uploads.push_back(request.filename + " " + std::to_string(request.bytes));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].starts_with(replaced)) << uploads[0];
  EXPECT_TRUE(uploads[0].ends_with(" 4")) << uploads[0];
}

// The host ends the extension while its page is served: the program ends as after Done, through
// the extension's own end (its background work finished), not killed by the signal.
TEST(TamrelShareProgram, EndsWhenItsHostEndsIt) {
  TemporaryDirectory directory;
  ExtensionDoubles doubles(directory.path / "doubles");
  std::vector<std::string> arguments = doubles.arguments();
  arguments.insert(arguments.end(), {"--text", "hello"});
  // The child as a pidfd, so that a signal never reaches another process that took its pid.
  int child = -1;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread again;
  ChildRun run = runChild(
      TAMREL_SHARE, arguments, 300s,
      [&](const std::string& line) {
        if (!line.starts_with("share page: ")) return;
        ::syscall(SYS_pidfd_send_signal, child, SIGTERM, nullptr, 0);
        // ThreadSanitizer's runtime, which defers signals to its own safe points, now and then
        // drops a signal that lands as the loop starts waiting (the same run without it ends on
        // the first every time). The host's second SIGTERM, 20 s later, keeps such a run from
        // hanging; a program that does not end on SIGTERM fails either way.
        again = std::thread([&] {
          std::unique_lock lock(mutex);
          if (!ended.wait_for(lock, 20s, [&] { return done; }))
            ::syscall(SYS_pidfd_send_signal, child, SIGTERM, nullptr, 0);
        });
      },
      [&child](pid_t pid) { child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  if (again.joinable()) again.join();
  if (child >= 0) ::close(child);
  ASSERT_EQ(run.exitCode, 0) << shareOutput(run);
  EXPECT_EQ(run.lines.back(), "the host ended the extension") << shareOutput(run);
}

}  // namespace
}  // namespace tamrel
