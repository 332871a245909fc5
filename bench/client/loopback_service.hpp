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

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bench/forked_double.hpp"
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
      serviceProcess = std::make_unique<ForkedDouble>([&] {
        // The child's own, never torn down.
        auto* loop = new boost::asio::io_context;
        auto* double_ = new ServiceDouble(*loop, ca);
        startService(*double_, device, prepare);
        new std::thread([loop] {
          auto work = boost::asio::make_work_guard(*loop);
          loop->run();
        });
        return double_->port();
      });
      port = serviceProcess->port;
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
    if (serviceProcess) {
      serviceProcess.reset();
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

  std::unique_ptr<ForkedDouble> serviceProcess;
};

}  // namespace tamrel::bench
