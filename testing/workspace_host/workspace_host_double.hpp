#pragma once
// A loopback double of the workspace host's own web API, plain HTTPS on the TLS test server kit
// under the built-in workspace host name:
//
//   GET  /api/mobile/v1/session     {"token": the dashboard token, "online": true, ...}
//   POST /api/mobile-pair/pair      needs "Content-Type: application/json", "Origin" equal to the
//                                   workspace origin and the dashboard token as
//                                   "X-Dashboard-Token"; the body {"publicKey": standard Base64
//                                   of 32 bytes, "label": text}; answers the owner device's
//                                   connection record (all fields but "privateKey") and reports
//                                   the paired device (so the service double can learn it)
//
// Status codes, delays and dropped connections are the TLS server's faults (server().addFault).
// Everything runs on the loop given at construction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "testing/tls_server/tls_test_server.hpp"

namespace boost::asio {
class io_context;
}

namespace tamrel {

// An owner device as the workspace host pairs it: the connection record's fields it answers
// (without "privateKey"), and the public key the device offered.
struct OwnerPairing {
  boost::json::object record;
  std::string publicKey;
  std::string label;
};

struct WorkspaceHostKnobs {
  // The account the owner's device is enrolled in.
  std::string accountID = "owner";
  // Extra fields merged into the pairing answer (for example a "privateKey" of its own).
  boost::json::object extraFields;
  // When set, the session answer is this text instead.
  std::optional<std::string> sessionBody;
  // When set, the pairing answer is this text instead.
  std::optional<std::string> pairBody;
};

class WorkspaceHostDouble {
 public:
  WorkspaceHostDouble(boost::asio::io_context& loop, const TestCertificateAuthority& ca);
  ~WorkspaceHostDouble();
  WorkspaceHostDouble(const WorkspaceHostDouble&) = delete;
  WorkspaceHostDouble& operator=(const WorkspaceHostDouble&) = delete;

  std::uint16_t port() const;
  TLSTestServer& server();
  WorkspaceHostKnobs& knobs();
  // The dashboard token the session answer carries.
  const std::string& dashboardToken() const;

  // Called for every completed pairing.
  void onPaired(std::function<void(const OwnerPairing&)> handler);
  // Every completed pairing, in order.
  std::vector<OwnerPairing> pairings() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
