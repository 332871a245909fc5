#pragma once
// A device with its connection record in a throwaway keychain, and (for the cases that talk over
// TLS) the service double on the process's event loop with a direct transport whose session sends
// the production host name to it and trusts the test CA.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/client/built_in.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/model/coding.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/background_work.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/direct_demo/test_device.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"
#include "tests/byte_text.hpp"

namespace tamrel::testing {

// Replies that a runtime holds until the test lets them go, so that whatever must happen while
// they are pending (a reset, a deadline) happens then however slowly a loaded machine runs.
class HeldReplies {
 public:
  HeldReplies() = default;
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;
  ~HeldReplies() { release(); }

  boost::asio::awaitable<void> wait() const {
    auto gate = gate_;
    if (!*released_) co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void release() {
    *released_ = true;
    gate_->cancel();
  }

 private:
  std::shared_ptr<boost::asio::steady_timer> gate_ = std::make_shared<boost::asio::steady_timer>(
      EventLoop::context(), boost::asio::steady_timer::time_point::max());
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
};

// What an operation failed with: "domain:code:message", "cancelled", or "no error".
template <class T>
std::string failureOf(boost::asio::awaitable<T> operation) {
  try {
    runUntilComplete(std::move(operation));
  } catch (const Error& e) {
    return e.domain() + ":" + std::to_string(e.code()) + ":" + e.message();
  } catch (const CancellationError&) {
    return "cancelled";
  }
  return "no error";
}

inline std::string encryption(std::string_view message) {
  return "TamrelEncryption:1:" + std::string(message);
}
inline const std::string badURL = "NSURLErrorDomain:-1000:" + std::string(url_error::describe(url_error::badURL));

// Each case gets its own keychain directory, removed afterwards.
class KeychainCase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/tamrel-direct-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    configureKeychain({root_ / "keychain", {"TEAM.com.example.shared"}});
  }
  void TearDown() override {
    configureKeychain({});
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
};

// A device whose record is stored, a service double that knows it, and a transport pointed at
// the double.
class DirectCase : public KeychainCase {
 protected:
  void SetUp() override {
    KeychainCase::SetUp();
    device = TestDevice::make();
    storeConnection(device.record);
    service = std::make_unique<ServiceDouble>(EventLoop::context(), ca);
    service->addDevice(device.registration());
    URLSessionConfiguration configuration = DirectWorkspaceTransport::sessionConfiguration();
    configuration.connectTo = {{std::string(built_in::serviceHost), 443, service->port()}};
    configuration.additionalTrustedCertificatesPEM = ca.certificatePEM();
    session = std::make_shared<CurlURLSession>(EventLoop::context(), configuration);
    transport = std::make_unique<DirectWorkspaceTransport>(session);
  }
  void TearDown() override {
    // What the test left running in the background ends first, on the objects it uses, as a
    // program's main lets it end before it tears them down.
    finishBackgroundWork();
    transport.reset();
    session.reset();
    service.reset();
    EventLoop::runUntilIdle();
    KeychainCase::TearDown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runUntilComplete(std::move(operation));
  }

  // Enrolls the device so that private RPCs have a session token.
  void enroll() { run(transport->ensureEnrollment(device.record)); }

  RoutingState state() { return loadRoutingState(device.record); }

  // Requests the double received whose path begins with `prefix`.
  std::size_t requestsTo(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : service->server().requests())
      if (r.path.starts_with(prefix)) ++n;
    return n;
  }

  TestCertificateAuthority ca;
  TestDevice device;
  std::unique_ptr<ServiceDouble> service;
  std::shared_ptr<CurlURLSession> session;
  std::unique_ptr<DirectWorkspaceTransport> transport;
};

}  // namespace tamrel::testing
