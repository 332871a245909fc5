#pragma once
// The service double's routing authority: an Ed25519 key of its own, made at start, that signs
// routing proofs (project route proofs and delegate certificates) over the shared proof label.
// The runtime answers one route of it itself:
//
//   POST /api/mobile/v1/auth/standard-signer   {"public": Base64 key} -> a delegate certificate
//                                              for the device's account and device, signed by
//                                              the authority
//   GET  /api/mobile/v1/auth/state             the workspace's routing authority document
//                                              (authorityDocument), when one is set
//
// It also holds the account's table as the service host keeps it (accountRoutes), which the
// account-auth action "state" answers, and its authority document can be published as the
// account's "authority" saved view (ServiceDouble::publishAuthority).
//
// Tests put proofAuthority() into a route table's "proofAuthority" and take proofs from here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/crypto/curve25519.hpp"

namespace tamrel {

struct RuntimeRequest;
struct RuntimeResponse;
struct ServiceDevice;

class RoutingAuthorityDouble {
 public:
  RoutingAuthorityDouble();

  // Standard Base64 of the authority's 32-byte public key.
  std::string proofAuthority() const;

  // {"payload", "signature"} for the payload text, signed over the proof label by the authority,
  // or by `signer`.
  boost::json::object sign(std::string_view payload) const;
  static boost::json::object sign(std::string_view payload,
                                  const crypto::Ed25519PrivateKey& signer);

  // A project route proof for a shared project, signed by the authority.
  boost::json::object projectRouteProof(std::string_view sharedProject) const;
  // A project route proof of a delegate of `owner` for the project created under `requestId`,
  // carrying the delegate's certificate.
  boost::json::object delegatedProjectRouteProof(std::string_view owner,
                                                 std::string_view requestId) const;

  // The runtime's own routes: an answer for them, nothing for any other request.
  std::optional<RuntimeResponse> answer(const RuntimeRequest& request, const ServiceDevice* device);

  // Knobs: edit the payload of the next certificates before signing; answer registrations with
  // this status and an error body instead.
  std::function<void(boost::json::object& payload)> certificateEdit;
  std::optional<int> signerStatus;

  // The service host's table of the account: when set (and "state" is not scripted), the
  // account-auth action "state" answers {"account": {"uid": the device's account}, "device",
  // "standardRoutes": accountRoutes}. stateEdit edits that reply before it is sent.
  std::optional<boost::json::object> accountRoutes;
  std::function<void(boost::json::object& reply)> stateEdit;
  // The workspace's routing authority document, answered at "auth/state" with authorityStatus.
  std::optional<boost::json::object> authorityDocument;
  int authorityStatus = 200;
  // GET "auth/state" requests the runtime answered.
  int authorityRequests = 0;

  // The account-auth "state" reply for `device`, or nothing when accountRoutes is not set.
  std::optional<boost::json::object> stateReply(const ServiceDevice& device) const;

  // The public keys of every registration answered with a certificate, in order.
  std::vector<std::string> registrations;

 private:
  crypto::Ed25519PrivateKey key_;
};

}  // namespace tamrel
