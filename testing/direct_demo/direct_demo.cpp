/*
 * Runs the direct transport end to end against an in-process service double. A throwaway keychain
 * holds a test device's connection record and the double answers the session request. A
 * curl-backed transport, sent to the double's loopback port and trusting its test CA, enrolls the
 * device and sends one request over the private RPC. Progress goes to `out`, and any exception
 * ends the demo with status 1.
 */
#include "testing/direct_demo/direct_demo.hpp"

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/client/built_in.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encrypted_keychain.hpp"
#include "core/model/coding.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/curl_url_session.hpp"
#include "testing/direct_demo/temporary_directory.hpp"
#include "testing/direct_demo/test_device.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace tamrel {

int runDirectTransportDemo(std::FILE* out) {
  TemporaryDirectory directory;
  // The keychain must point at the temporary directory before storeConnection writes the record;
  // the directory is declared first so it outlives everything that uses it.
  configureKeychain({directory.path / "keychain", {"TEAM.com.velmoran.tamrel.shared"}});
  int result = 0;
  try {
    TestCertificateAuthority ca;
    ServiceDouble service(EventLoop::context(), ca);
    // Only a GET of the session path gets the session object; every other method or path gets a
    // 404 with a JSON error body.
    service.setRuntime([](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
      boost::json::object session{{"token", "demo-session"}, {"online", true},
                                  {"maxUploadBytes", 20'000'000}, {"name", "Demo workspace"}};
      if (request.method == "GET" && request.path == "/api/mobile/v1/session")
        co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, json::write(session)};
      co_return RuntimeResponse{404, {{"Content-Type", "application/json"}}, R"({"error":"Not found"})"};
    });
    std::fprintf(out, "service double: https://%s via 127.0.0.1:%u\n",
                 std::string(built_in::serviceHost).c_str(), service.port());

    // The connection record the host app would have written after pairing.
    TestDevice device = TestDevice::make("demo-account");
    const EncryptedCredentials& record = device.record;
    storeConnection(record);
    // Registration hands the double the device's id, token, public key, account and psk, so it can
    // recognise the device's requests.
    service.addDevice(device.registration());
    std::fprintf(out, "connection record written for device %s\n", record.device.c_str());

    URLSessionConfiguration configuration = DirectWorkspaceTransport::sessionConfiguration();
    // Requests keep the built-in service host and port 443 in their URLs while the connection
    // itself goes to the double's loopback port.
    configuration.connectTo = {{std::string(built_in::serviceHost), 443, service.port()}};
    // The test CA the double was built with is added to the trusted certificates.
    configuration.additionalTrustedCertificatesPEM = ca.certificatePEM();
    DirectWorkspaceTransport transport(
        std::make_shared<CurlURLSession>(EventLoop::context(), configuration));

    // runUntilComplete drives the loop until the awaitable finishes. The validity printed next is
    // the routing state's "expires" minus now: expires 1000 and now 400 print 600 s, and a missing
    // "expires" counts as 0.
    runUntilComplete(transport.ensureEnrollment(record));
    RoutingState state = loadRoutingState(record);
    std::fprintf(out, "enrolled: session token valid for %.0f s\n",
                 json::asNumber(state.at("expires")).value_or(0) - clock::now());

    auto [body, response] = runUntilComplete(transport.rpcRequest(
        "/api/mobile/v1/session", "GET", std::nullopt, {}, record, 90, false));
    // The body is a byte buffer without a terminator, so it is printed with %.*s and its explicit
    // length.
    std::fprintf(out, "private RPC GET session: inner status %d, body %.*s\n", response.statusCode,
                 static_cast<int>(body.size()), reinterpret_cast<const char*>(body.data()));
  } catch (const std::exception& e) {
    std::fprintf(out, "direct transport demo failed: %s\n", e.what());
    result = 1;
  }
  // Runs the handlers still pending, on success or after a failure, before the keychain
  // configuration is cleared.
  EventLoop::runUntilIdle();
  // Clearing the configuration leaves the keychain no longer pointing into the directory, which is
  // removed when the function returns.
  configureKeychain({});
  return result;
}

}  // namespace tamrel
