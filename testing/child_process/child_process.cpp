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
#include <system_error>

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

namespace {

// One output stream of the child: a pipe's reading end, the text not yet ending a line, and where
// its complete lines go.
struct ChildStream {
  int fd = -1;
  bool open = true;
  std::string pending;
  std::vector<std::string>* lines = nullptr;
  const std::function<void(const std::string&)>* onLine = nullptr;

  void takeLines(bool all) {
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      lines->push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      if (*onLine) (*onLine)(lines->back());
    }
    if (all && !pending.empty()) {
      lines->push_back(std::move(pending));
      pending.clear();
      if (*onLine) (*onLine)(lines->back());
    }
  }
  // Reads what is there; the stream is closed at its end.
  void read() {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      pending.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      open = false;
    takeLines(false);
  }
};

// Runs the child with its standard output, and its standard error on the same pipe or (`apart`)
// on one of its own.
ChildRun runWithStreams(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments, std::chrono::seconds limit,
                        const std::function<void(const std::string&)>& onLine,
                        const std::function<void(pid_t)>& onStart, bool apart) {
  ChildRun run;
  const auto started = std::chrono::steady_clock::now();
  int outFds[2];
  int errFds[2] = {-1, -1};
  if (::pipe2(outFds, O_CLOEXEC) != 0) return run;
  if (apart && ::pipe2(errFds, O_CLOEXEC) != 0) {
    ::close(outFds[0]);
    ::close(outFds[1]);
    return run;
  }

  std::vector<std::string> argvText = {program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, apart ? errFds[1] : outFds[1], STDERR_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argvText[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFds[1]);
  if (apart) ::close(errFds[1]);
  if (spawned != 0) {
    ::close(outFds[0]);
    if (apart) ::close(errFds[0]);
    std::vector<std::string>& lines = apart ? run.errorLines : run.lines;
    lines.push_back("cannot start " + program.string() + ": " +
                    std::generic_category().message(spawned));
    if (onLine) onLine(lines.back());
    return run;
  }
  if (onStart) onStart(pid);

  std::vector<ChildStream> streams = {{outFds[0], true, {}, &run.lines, &onLine}};
  if (apart) streams.push_back({errFds[0], true, {}, &run.errorLines, &onLine});

  bool exited = false;
  int status = 0;
  while (!exited) {
    run.peakResidentKilobytes = std::max(run.peakResidentKilobytes, peakResidentKilobytes(pid));
    run.peakAnonymousKilobytes =
        std::max(run.peakAnonymousKilobytes, anonymousResidentKilobytes(pid));
    std::vector<pollfd> polled;
    std::vector<ChildStream*> open;
    for (ChildStream& stream : streams)
      if (stream.open) {
        polled.push_back({stream.fd, POLLIN, 0});
        open.push_back(&stream);
      }
    if (!polled.empty()) {
      if (::poll(polled.data(), polled.size(), 5) > 0)
        for (std::size_t i = 0; i < polled.size(); ++i)
          if (polled[i].revents != 0) open[i]->read();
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
  // What the child wrote before it exited is still in the pipes. A process it started may
  // still hold them open, so read what is there without waiting for the end.
  for (ChildStream& stream : streams) {
    ::fcntl(stream.fd, F_SETFL, O_NONBLOCK);
    while (stream.open) stream.read();  // until its end, or nothing more for now
    stream.takeLines(true);
    ::close(stream.fd);
  }

  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.elapsed = std::chrono::steady_clock::now() - started;
  return run;
}

}  // namespace

ChildRun runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  std::chrono::seconds limit,
                  const std::function<void(const std::string&)>& onLine,
                  const std::function<void(pid_t)>& onStart) {
  return runWithStreams(program, arguments, limit, onLine, onStart, false);
}

ChildRun runChildApart(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, std::chrono::seconds limit) {
  return runWithStreams(program, arguments, limit, {}, {}, true);
}

}  // namespace tamrel
