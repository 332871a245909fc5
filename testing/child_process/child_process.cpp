#include "testing/child_process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>

extern char** environ;

namespace tamrel {

namespace {

// One "Name:   1234 kB" line of /proc/<pid>/status, in kilobytes; -1 when it is not there.
long statusKilobytes(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stol(line.substr(name.size() + 1));
  return -1;
}

}  // namespace

long peakResidentKilobytes(pid_t pid) {
  return statusKilobytes(pid, "VmHWM");
}

long anonymousResidentKilobytes(pid_t pid) {
  return statusKilobytes(pid, "RssAnon");
}

ChildRun runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  std::chrono::seconds limit,
                  const std::function<void(const std::string&)>& onLine,
                  const std::function<void(pid_t)>& onStart) {
  ChildRun run;
  const auto started = std::chrono::steady_clock::now();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;

  std::vector<std::string> argvText = {program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argvText[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    run.lines.push_back("cannot start " + program.string());
    if (onLine) onLine(run.lines.back());
    return run;
  }
  if (onStart) onStart(pid);

  std::string pending;
  auto takeLines = [&](bool all) {
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      run.lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      if (onLine) onLine(run.lines.back());
    }
    if (all && !pending.empty()) {
      run.lines.push_back(std::move(pending));
      pending.clear();
      if (onLine) onLine(run.lines.back());
    }
  };

  bool exited = false;
  bool open = true;
  int status = 0;
  while (!exited) {
    run.peakResidentKilobytes = std::max(run.peakResidentKilobytes, peakResidentKilobytes(pid));
    run.peakAnonymousKilobytes =
        std::max(run.peakAnonymousKilobytes, anonymousResidentKilobytes(pid));
    if (open) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char buffer[4096];
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
          pending.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          open = false;
        takeLines(false);
      }
    } else {
      ::usleep(5000);
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) exited = true;
    if (!exited && std::chrono::steady_clock::now() - started > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.timedOut = true;
      exited = true;
    }
  }
  // What the child wrote before it exited is still in the pipe. A process it started may
  // still hold the pipe open, so read what is there without waiting for the end.
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  ssize_t n;
  while (open && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    pending.append(buffer, static_cast<std::size_t>(n));
  takeLines(true);
  ::close(pipeFds[0]);

  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.elapsed = std::chrono::steady_clock::now() - started;
  return run;
}

}  // namespace tamrel
