/*
 * Drives a lab double and a tunnel executable as child processes. The double runs on pipes: its
 * first output line names its host and port, and it writes a CA file into a private temporary
 * directory. The tunnel is then started with a socket path, a connect-to mapping and that CA file.
 * The constructor polls the tunnel's status over its socket until it reports active. State's
 * destructor tears everything down even when the constructor threw partway. Echo helpers move TCP
 * traffic with blocking sockets: a server thread and a client that sends and receives at once.
 */
#include "testing/tunnel_run/tunnel_run.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/json/object.hpp>

#include "platform/json/json.hpp"
#include "platform/tunnel/app_message_channel.hpp"
#include "testing/child_process/child_process.hpp"

// Both children inherit this process's environment.
extern char** environ;

namespace tamrel {
namespace {

// Accepts only dotted IPv4 literals and throws on anything else.
sockaddr_in addressOf(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1)
    throw std::runtime_error(std::string("bad address ") + ip);
  return a;
}

// Sends SIGTERM and blocks until the process is reaped; setting -1 makes later calls no-ops.
void endProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

// Ends both processes and removes the directory, also when the run failed to start.
struct TunnelRun::State {
  // The tunnel is ended first. Closing the double's input lets it exit, so the wait returns; then
  // its output is closed and the directory removed.
  ~State() {
    endProcess(child);
    if (labInput >= 0) ::close(labInput);  // the double ends with its input
    if (lab > 0) {
      int status = 0;
      ::waitpid(lab, &status, 0);
    }
    if (labOutput) std::fclose(labOutput);
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }

  std::filesystem::path directory;
  pid_t lab = -1;
  int labInput = -1;               // the double's standard input: expiry times
  std::FILE* labOutput = nullptr;  // its standard output: one JSON line per answer
  pid_t child = -1;
};

namespace {

// Starts `argv` with its standard input and output on pipes of ours.
pid_t spawnWithPipes(std::vector<std::string> args, int& input, std::FILE*& output) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // On failure both of our ends are closed so no descriptors leak.
  if (failed != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " +
                             std::generic_category().message(failed));
  }
  input = in[1];
  output = ::fdopen(out[0], "r");
  return pid;
}

// Stops at newline or end of file; end of file before any byte gives an empty string.
std::string readLine(std::FILE* from) {
  std::string line;
  for (int c; (c = std::fgetc(from)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

}  // namespace

TunnelRun::TunnelRun(const std::filesystem::path& executable, const std::filesystem::path& hopTrace)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.directory =
      std::filesystem::temp_directory_path() / ("tamrel-tunnel-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(s.directory);
  // Only the owner may use the directory holding the socket and the CA file.
  std::filesystem::permissions(s.directory, std::filesystem::perms::owner_all);

  // The double in a process of its own.
  const auto caFile = s.directory / "ca.pem";
  // The double of this build tree, not one beside the program given: that may lie anywhere.
  const std::filesystem::path labServer = TAMREL_LAB_SERVER_PROGRAM;
  s.lab =
      spawnWithPipes({labServer.string(), "--ca-out", caFile.string()}, s.labInput, s.labOutput);
  boost::json::object hello;
  try {
    // Empty or non-JSON output, or JSON that is not an object, means the double did not come up.
    hello = json::parse(readLine(s.labOutput)).as_object();
  } catch (const std::exception&) {
    throw std::runtime_error("the lab double did not start");
  }
  const std::string connectTo = std::string(hello.at("host").as_string()) +
                                ":443:" + std::to_string(hello.at("port").to_number<int>());

  const std::string socket = (s.directory / "tunnel.sock").string();
  std::vector<std::string> args = {executable.string(), "--socket",  socket,         "--connect-to",
                                   connectTo,           "--ca-file", caFile.string()};
  if (!hopTrace.empty()) {
    args.push_back("--hop-trace");
    args.push_back(hopTrace.string());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No file actions, so the tunnel shares this process's standard streams.
  if (const int failed = ::posix_spawn(&s.child, argv[0], nullptr, nullptr, argv.data(), environ);
      failed != 0) {
    throw std::runtime_error(executable.string() +
                             ": cannot be started: " + std::generic_category().message(failed));
  }
  // Up once its status answers.
  for (int i = 0; i < 200; ++i) {
    try {
      // send throws until the socket exists; those attempts are retried.
      if (send("status").find("\"active\":true") != std::string::npos) return;
    } catch (const std::exception&) {
    }
    int status = 0;
    // WNOHANG notices an early exit without blocking. Setting child to -1 keeps the destructor
    // from signalling a reaped pid.
    if (::waitpid(s.child, &status, WNOHANG) == s.child) {
      s.child = -1;
      // Named as given: a program that is not the tunnel ends here.
      throw std::runtime_error(executable.string() + ": exited at start (" +
                               (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status))) +
                               "), before the tunnel's status answered");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error(executable.string() +
                           ": did not answer the tunnel's status within 10 s");
}

TunnelRun::~TunnelRun() = default;

void TunnelRun::stopTunnel() {
  endProcess(state_->child);
}

std::string TunnelRun::send(const std::string& message) {
  auto reply = sendAppMessage(state_->directory / "tunnel.sock",
                              std::vector<std::uint8_t>(message.begin(), message.end()));
  // An empty reply becomes the text "(no data)".
  return reply ? std::string(reply->begin(), reply->end()) : "(no data)";
}

std::string TunnelRun::probe(double lifeSeconds) {
  auto& s = *state_;
  // The expiry is absolute Unix time in seconds: time 1000 with 600 gives "1600.000000\n".
  const std::string expires =
      std::to_string(static_cast<double>(::time(nullptr)) + lifeSeconds) + "\n";
  if (::write(s.labInput, expires.data(), expires.size()) != static_cast<ssize_t>(expires.size())) {
    throw std::runtime_error("the lab double does not listen");
  }
  // The double's one-line answer is forwarded to the tunnel as the app message.
  return send(readLine(s.labOutput));
}

bool TunnelRun::waitConnected(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (send("status").find("\"serverState\":\"connected\"") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long TunnelRun::peakResidentKilobytes() const {
  return tamrel::peakResidentKilobytes(state_->child);
}

void TunnelRun::resetPeakResident() const {
  // Under Linux, writing 5 to clear_refs resets the process's peak resident size.
  std::ofstream("/proc/" + std::to_string(state_->child) + "/clear_refs") << "5\n";
}

pid_t TunnelRun::pid() const noexcept {
  return state_->child;
}

pid_t TunnelRun::labPid() const noexcept {
  return state_->lab;
}

EchoServer::EchoServer(const char* address, std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto local = addressOf(address, port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener_, 8) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("cannot listen on ") + address);
  }
  // The thread copies the listening descriptor and serves one peer at a time, echoing until that
  // peer closes or a send comes up short.
  thread_ = std::thread([fd = listener_] {
    for (;;) {
      const int peer = ::accept(fd, nullptr, nullptr);
      // accept fails once the destructor shuts the listener, which ends the thread.
      if (peer < 0) return;
      const int one = 1;
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(peer, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(peer);
    }
  });
}

// Shutdown wakes a blocked accept; join still waits for an open peer to close.
EchoServer::~EchoServer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

EchoClient::EchoClient(const char* from, const char* to, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Blocking sends and receives give up after 10 s.
  timeval wait{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  auto source = addressOf(from, 0);
  auto destination = addressOf(to, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    // errno is read before close can change it.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect " + std::string(from) + " -> " + to + ": " + reason);
  }
}

EchoClient::~EchoClient() {
  ::close(fd_);
}

bool EchoClient::roundTrip(std::size_t size) {
  // The pattern repeats 'a' to 'z' and is rebuilt only when the size changes; 28 gives
  // "abcdefghijklmnopqrstuvwxyzab".
  if (out_.size() != size) {
    out_.assign(size, 'e');
    for (std::size_t i = 0; i < size; ++i) out_[i] = static_cast<char>('a' + i % 26);
  }
  // Send and receive together, so a large message cannot fill both directions' buffers.
  in_.clear();
  std::size_t sent = 0;
  char buffer[65536];
  while (in_.size() < size) {
    // POLLOUT is asked for only while bytes remain to send.
    pollfd p{fd_, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    // Ten seconds with nothing ready counts as a failed round trip.
    if (::poll(&p, 1, 10000) <= 0) return false;
    if ((p.revents & POLLOUT) && sent < size) {
      const ssize_t n = ::send(fd_, out_.data() + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t m = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      // The peer closing before every byte came back fails the round trip.
      if (m == 0 || (m < 0 && errno != EAGAIN)) return false;
      if (m > 0) in_.append(buffer, static_cast<std::size_t>(m));
    }
  }
  return in_ == out_;
}

}  // namespace tamrel
