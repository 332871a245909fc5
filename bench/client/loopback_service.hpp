#pragma once
// The loopback set-up of the benchmarks that make private RPC round trips: one service double,
// one enrolled device in a throwaway keychain, and one transport whose session adds up the time
// spent awaiting the network.
//
// The double runs on a loop and thread of its own (so that its work never runs on the client's
// loop and counts as client time), or, for figures of CPU time, in a process of its own forked at
// start: then nothing it does (its TLS, its HPKE, its allocations and locks) shares the client's
// process. `prepare` runs on the double before it serves, in whichever thread or process it runs
// in; in a process of its own the double is not reachable from here afterwards.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/timed_session.hpp"
#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/direct_demo/test_device.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel::bench {

using Clock = std::chrono::steady_clock;

struct LoopbackService {
  enum class Where { thread, process };
  using Prepare = std::function<void(ServiceDouble&, const TestDevice&)>;

  explicit LoopbackService(Where where = Where::thread, Prepare prepare = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    directory = pattern;
    configureKeychain({directory / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
    device = TestDevice::make("bench");
    record = device.record;
    storeConnection(record);

    std::uint16_t port = 0;
    if (where == Where::process) {
      port = startServiceProcess(prepare);
    } else {
      service = std::make_unique<ServiceDouble>(serviceLoop, ca);
      startService(*service, device, prepare);
      port = service->port();
      serviceThread = std::thread([this] { serviceLoop.run(); });
    }

    URLSessionConfiguration configuration = DirectWorkspaceTransport::sessionConfiguration();
    configuration.connectTo = {{std::string(built_in::serviceHost), 443, port}};
    configuration.additionalTrustedCertificatesPEM = ca.certificatePEM();
    session = std::make_shared<TimedSession>(
        std::make_shared<CurlURLSession>(EventLoop::context(), configuration));
    transport = std::make_unique<DirectWorkspaceTransport>(session);
    runUntilComplete(transport->ensureEnrollment(record));
  }
  ~LoopbackService() {
    transport.reset();
    session.reset();
    if (servicePid > 0) {
      ::close(serviceAlive);  // the double's process stops when this pipe closes
      ::waitpid(servicePid, nullptr, 0);
    } else {
      boost::asio::post(serviceLoop, [this] { service.reset(); });
      work.reset();
      serviceThread.join();
    }
    EventLoop::runUntilIdle();
    configureKeychain({});
    std::filesystem::remove_all(directory);
  }

  std::filesystem::path directory;
  boost::asio::io_context serviceLoop;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      serviceLoop.get_executor()};
  std::thread serviceThread;
  TestCertificateAuthority ca;
  std::unique_ptr<ServiceDouble> service;  // null when the double runs in a process of its own
  TestDevice device;
  EncryptedCredentials record;
  std::shared_ptr<TimedSession> session;
  std::unique_ptr<DirectWorkspaceTransport> transport;

 private:
  // The double knows the device, echoes the request body (replies above the threshold go out
  // compressed), then `prepare` has its say.
  static void startService(ServiceDouble& double_, const TestDevice& device, const Prepare& prepare) {
    double_.setRuntime([](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      co_return RuntimeResponse{
          200, {{"Content-Type", "application/json"}}, std::move(request.body)};
    });
    double_.addDevice(device.registration());
    if (prepare) prepare(double_, device);
  }

  // Forks the double's process (before this process starts a thread of its own) and returns the
  // port it listens on. It serves until the pipe `serviceAlive` closes, that is until this
  // process ends or the destructor closes it.
  std::uint16_t startServiceProcess(const Prepare& prepare) {
    int ready[2], alive[2];
    if (::pipe(ready) != 0 || ::pipe(alive) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(ready[0]);
      ::close(alive[1]);
      int status = 0;
      try {
        boost::asio::io_context loop;
        ServiceDouble double_(loop, ca);
        startService(double_, device, prepare);
        std::uint16_t port = double_.port();
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(ready[1]);
        std::thread watch([&loop, fd = alive[0]] {
          char byte;
          while (::read(fd, &byte, 1) > 0) {
          }
          loop.stop();
        });
        loop.run();
        watch.join();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the service double's process failed: %s\n", e.what());
        status = 1;
      }
      // Nothing of the parent's (its keychain, its temporary directory) is torn down here.
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(alive[0]);
    servicePid = pid;
    serviceAlive = alive[1];
    std::uint16_t port = 0;
    ssize_t got = ::read(ready[0], &port, sizeof port);
    ::close(ready[0]);
    if (got != sizeof port) throw std::runtime_error("the service double's process did not start");
    return port;
  }

  pid_t servicePid = 0;
  int serviceAlive = -1;
};

}  // namespace tamrel::bench
