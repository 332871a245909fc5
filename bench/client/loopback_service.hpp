#pragma once
// The loopback set-up of the benchmarks that make private RPC round trips: one service double on
// a loop and thread of its own (so that its work never runs on the client's loop and counts as
// client time), one enrolled device in a throwaway keychain, and one transport whose session
// adds up the time spent awaiting the network.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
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
  LoopbackService() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tamrel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    directory = pattern;
    configureKeychain({directory / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
    service = std::make_unique<ServiceDouble>(serviceLoop, ca);
    // Echo the request body; replies above the threshold go out compressed.
    service->setRuntime([](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      co_return RuntimeResponse{
          200, {{"Content-Type", "application/json"}}, std::move(request.body)};
    });

    device = TestDevice::make("bench");
    record = device.record;
    storeConnection(record);
    service->addDevice(device.registration());

    URLSessionConfiguration configuration = DirectWorkspaceTransport::sessionConfiguration();
    configuration.connectTo = {{std::string(built_in::serviceHost), 443, service->port()}};
    configuration.additionalTrustedCertificatesPEM = ca.certificatePEM();
    session = std::make_shared<TimedSession>(
        std::make_shared<CurlURLSession>(EventLoop::context(), configuration));
    transport = std::make_unique<DirectWorkspaceTransport>(session);
    serviceThread = std::thread([this] { serviceLoop.run(); });
    runUntilComplete(transport->ensureEnrollment(record));
  }
  ~LoopbackService() {
    transport.reset();
    session.reset();
    boost::asio::post(serviceLoop, [this] { service.reset(); });
    work.reset();
    serviceThread.join();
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
  std::unique_ptr<ServiceDouble> service;
  TestDevice device;
  EncryptedCredentials record;
  std::shared_ptr<TimedSession> session;
  std::unique_ptr<DirectWorkspaceTransport> transport;
};

}  // namespace tamrel::bench
