#include "testing/tunnel_run/tunnel_run.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "extensions/tunnel/lab_server_transport.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/json/json.hpp"
#include "platform/tunnel/app_message_channel.hpp"
#include "testing/lab_server/lab_server_double.hpp"

extern char** environ;

namespace tamrel {
namespace {

sockaddr_in addressOf(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) throw std::runtime_error(std::string("bad address ") + ip);
  return a;
}

}  // namespace

struct TunnelRun::State {
  std::filesystem::path directory;
  TestCertificateAuthority ca;
  std::optional<LabServerDouble> lab;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning =
      boost::asio::make_work_guard(EventLoop::context());
  std::thread loop;
  pid_t child = -1;
};

TunnelRun::TunnelRun(const std::filesystem::path& executable) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.directory = std::filesystem::temp_directory_path() / ("tamrel-tunnel-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(s.directory);
  std::filesystem::permissions(s.directory, std::filesystem::perms::owner_all);
  s.lab.emplace(EventLoop::context(), s.ca, "lab-demo" + std::string(labTunnelDomainSuffix));
  s.loop = std::thread([] { EventLoop::run(); });

  const auto caFile = s.directory / "ca.pem";
  std::ofstream(caFile) << s.ca.certificatePEM();
  const std::string socket = (s.directory / "tunnel.sock").string();
  const std::string connectTo = s.lab->host() + ":443:" + std::to_string(s.lab->port());
  std::vector<std::string> args = {executable.string(), "--socket", socket, "--connect-to", connectTo,
                                   "--ca-file", caFile.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&s.child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + executable.string());
  }
  // Up once its status answers.
  for (int i = 0; i < 200; ++i) {
    try {
      if (send("status").find("\"active\":true") != std::string::npos) return;
    } catch (const std::exception&) {
    }
    int status = 0;
    if (::waitpid(s.child, &status, WNOHANG) == s.child) {
      s.child = -1;
      throw std::runtime_error("the tunnel exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the tunnel did not come up");
}

TunnelRun::~TunnelRun() {
  auto& s = *state_;
  if (s.child > 0) {
    ::kill(s.child, SIGTERM);
    int status = 0;
    ::waitpid(s.child, &status, 0);
  }
  EventLoop::post([] { EventLoop::stop(); });
  s.loop.join();
  s.lab.reset();
  EventLoop::runUntilIdle();
  std::error_code ignored;
  std::filesystem::remove_all(s.directory, ignored);
}

std::string TunnelRun::send(const std::string& message) {
  auto reply = sendAppMessage(state_->directory / "tunnel.sock",
                              std::vector<std::uint8_t>(message.begin(), message.end()));
  return reply ? std::string(reply->begin(), reply->end()) : "(no data)";
}

std::string TunnelRun::probe(double lifeSeconds) {
  const auto link = state_->lab->issueLink();
  return send(json::write(state_->lab->command(link, static_cast<double>(::time(nullptr)) + lifeSeconds)));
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
  std::ifstream status("/proc/" + std::to_string(state_->child) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

pid_t TunnelRun::pid() const noexcept { return state_->child; }

EchoServer::EchoServer(const char* address, std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto local = addressOf(address, port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener_, 8) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("cannot listen on ") + address);
  }
  thread_ = std::thread([fd = listener_] {
    for (;;) {
      const int peer = ::accept(fd, nullptr, nullptr);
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

EchoServer::~EchoServer() {
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

EchoClient::EchoClient(const char* from, const char* to, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval wait{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  auto source = addressOf(from, 0);
  auto destination = addressOf(to, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect " + std::string(from) + " -> " + to + ": " + reason);
  }
}

EchoClient::~EchoClient() { ::close(fd_); }

bool EchoClient::roundTrip(std::size_t size) {
  if (out_.size() != size) {
    out_.assign(size, 'e');
    for (std::size_t i = 0; i < size; ++i) out_[i] = static_cast<char>('a' + i % 26);
  }
  // Send and receive together, so a large message cannot fill both directions' buffers.
  in_.clear();
  std::size_t sent = 0;
  char buffer[65536];
  while (in_.size() < size) {
    pollfd p{fd_, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    if ((p.revents & POLLOUT) && sent < size) {
      const ssize_t n = ::send(fd_, out_.data() + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t m = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (m == 0 || (m < 0 && errno != EAGAIN)) return false;
      if (m > 0) in_.append(buffer, static_cast<std::size_t>(m));
    }
  }
  return in_ == out_;
}

}  // namespace tamrel
