#pragma once
// The loopback service an extension program runs against: the service double with a paired
// test device, on a loop and thread of its own, so that an extension started as a child process
// (or the test's own engine) reaches it over TLS through the real request road.
//
// It writes DIR/ca.pem (the test CA) and DIR/keychain (the device's connection record and its
// routing state, as the host app leaves them after pairing: the runtime's conversations are
// end-to-end encrypted, and the private conversation catalogue holds them), and chains the
// workspace runtimes: screen sharing first (with a session prepared for an hour), then the
// widgets, then the share sheet's conversations, uploads and messages (seeded with three
// conversations, one archived), then the engine's session load, the account's preferences and an
// echo of every other request. The chain answers the private RPC, the standard route's requests
// beyond the double's own answers, and the conversation list's saved view. Every runtime request
// is logged.
//
//   ExtensionDoubles doubles(directory);
//   spawn("TamrelShare", doubles.arguments() + ...);
//   auto frames = doubles.onLoop([&] { return doubles.screen().acceptedFrames(); });

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "testing/direct_demo/test_device.hpp"
#include "testing/service_double/screen_share_runtime.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/service_double/share_runtime.hpp"
#include "testing/service_double/widgets_runtime.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel {

// One request as the workspace runtime received it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::size_t bodyBytes = 0;
};

class ExtensionDoubles {
 public:
  // Makes `directory` (if missing) and starts the doubles. Configures this process's keychain
  // to DIR/keychain while it writes the record, and leaves it so.
  explicit ExtensionDoubles(std::filesystem::path directory);
  ~ExtensionDoubles();
  ExtensionDoubles(const ExtensionDoubles&) = delete;
  ExtensionDoubles& operator=(const ExtensionDoubles&) = delete;

  // The flags that send an extension program to these doubles:
  // --keychain DIR/keychain --connect-to <service host>:<port> --ca-file DIR/ca.pem
  std::vector<std::string> arguments() const;
  const std::filesystem::path& directory() const { return directory_; }
  const TestDevice& device() const { return device_; }
  std::uint16_t port() const { return port_; }

  // The parts and the request log, to be used on the doubles' loop thread only (see onLoop).
  ServiceDouble& service() { return *service_; }
  ScreenShareRuntime& screen() { return *screen_; }
  ShareRuntime& share() { return *share_; }
  WidgetsRuntime& widgets() { return *widgets_; }
  const std::vector<LoggedRequest>& requests() const { return *log_; }

  // Runs `f` on the doubles' loop thread and returns its result (or rethrows its exception).
  template <class F>
  auto onLoop(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::move(f));
    std::future<R> result = task.get_future();
    boost::asio::post(loop_, [&task] { task(); });
    return result.get();
  }

 private:
  std::filesystem::path directory_;
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  TestCertificateAuthority ca_;
  TestDevice device_;
  std::unique_ptr<ServiceDouble> service_;
  std::unique_ptr<ScreenShareRuntime> screen_;
  std::unique_ptr<ShareRuntime> share_;
  std::unique_ptr<WidgetsRuntime> widgets_;
  std::shared_ptr<std::vector<LoggedRequest>> log_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tamrel
