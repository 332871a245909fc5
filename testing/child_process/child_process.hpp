#pragma once
// Runs a deliverable as a child process, as the main command and the memory benchmark do: its
// output (stdout and stderr together) is read line by line, and its peak resident memory is
// sampled from /proc/<pid>/status (VmHWM, a high-water mark, so a sample taken any time after
// the peak sees it) every few milliseconds until it exits. Only the child itself is measured:
// the processes it starts (the browser that draws views) have memory of their own.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tamrel {

struct ChildRun {
  // The exit status, or 128 + the signal that ended it; -1 when it could not be started.
  int exitCode = -1;
  // The highest VmHWM seen, in kilobytes (0 when the child ended before the first sample): every
  // resident page, the shared libraries' among them.
  long peakResidentKilobytes = 0;
  // The highest RssAnon sampled, in kilobytes: the process's own memory (heap, stacks, buffers),
  // what a memory budget of the platform counts, without the shared libraries' clean pages.
  long peakAnonymousKilobytes = 0;
  // Its output lines: standard output and standard error together, or, from runChildApart,
  // standard output alone.
  std::vector<std::string> lines;
  // From runChildApart: the lines of standard error (empty otherwise).
  std::vector<std::string> errorLines;
  std::chrono::steady_clock::duration elapsed{};
  bool timedOut = false;
};

// Starts `program` with `arguments` and waits for it. Each complete output line goes to
// `onLine` as it arrives (when given) and into the result. After `limit` the child is killed.
// `onStart` gets the child's process id once it runs (to signal it, as a host ends its
// extension).
ChildRun runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  std::chrono::seconds limit,
                  const std::function<void(const std::string&)>& onLine = {},
                  const std::function<void(pid_t)>& onStart = {});

// As runChild, with standard error read apart from standard output: `lines` holds standard
// output alone and `errorLines` standard error, so a test sees which stream a line went to.
ChildRun runChildApart(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, std::chrono::seconds limit);

// VmHWM of `pid` in kilobytes; -1 when it cannot be read.
long peakResidentKilobytes(pid_t pid);
// RssAnon of `pid` now, in kilobytes; -1 when it cannot be read.
long anonymousResidentKilobytes(pid_t pid);

}  // namespace tamrel
