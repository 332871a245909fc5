#pragma once
// A loopback double in a process of its own, for benchmarks whose figure is the CPU time or the
// memory of their own process: forked when made (before the benchmark starts threads of its
// own), it serves until this object is destroyed or this process ends.
//
//   ForkedDouble service([&] {
//     auto* loop = new boost::asio::io_context;  // the child's, never torn down
//     ...start a double on it, run the loop on a thread...
//     return port;
//   });
//   connect to 127.0.0.1:service.port

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>

namespace tamrel::bench {

class ForkedDouble {
 public:
  // `start` runs in the child: it starts the double, with threads of its own, and returns the port
  // it listens on. The child then waits for this process to close a pipe (or to end) and exits at
  // once, tearing nothing down: nothing of this process's (its keychain, its files) is touched.
  explicit ForkedDouble(const std::function<std::uint16_t()>& start) {
    int ready[2], alive[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(alive) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(alive[1]);
      try {
        std::uint16_t port = start();
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the double's process could not start: %s\n", e.what());
        ::_exit(1);
      }
      char byte;
      while (::read(alive[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(alive[0]);
    alive_ = alive[1];
    ssize_t got = ::read(ready[0], &port, sizeof port);
    ::close(ready[0]);
    if (got != sizeof port) {
      ::close(alive_);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the double's process did not start");
    }
  }
  ~ForkedDouble() {
    ::close(alive_);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedDouble(const ForkedDouble&) = delete;
  ForkedDouble& operator=(const ForkedDouble&) = delete;

  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int alive_ = -1;
};

}  // namespace tamrel::bench
