// The bootstrap exchange of invitation pairing: the device announces its key, posts the sealed
// pair packet under the pairing identifier, and polls until the workspace has answered.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/clock/clock.hpp"
#include "platform/encoding/uuid.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

constexpr std::string_view bootstrapBase = "/v1/bootstrap/rpc/";
constexpr std::string_view bootstrapTag = "TAMREL-AUTH-RPC1\n";
// How long the workspace has to answer, counted from the end of the posting.
constexpr double pairingWindow = 90;

std::string rpcPathOf(std::string_view pairingID) {
  std::string path(bootstrapBase);
  for (char c : pairingID)
    if (c != '-') path.push_back(c);
  return path;
}

}  // namespace

boost::asio::awaitable<Bytes> DirectWorkspaceTransport::completePairing(Bytes invitation,
                                                                        EncryptedCredentials keys,
                                                                        std::string pairingID) {
  // 1. Only an invitation record pairs, and only under a well-formed identifier.
  if (!keys.psk || !UUID::parse(pairingID)) throw encryptionError("Invalid pairing request.");

  // 2. The device's public key.
  const std::string publicKey = devicePublicKey(keys);

  // 3. Bootstrap announcement; its reply body is not read.
  {
    boost::json::object announcement;
    announcement["device"] = keys.device;
    announcement["public"] = publicKey;
    std::string text = json::write(announcement);
    HTTPHeaders headers;
    headers.set("Content-Type", "application/json");
    Reply reply = co_await authorizedRequest("/v1/auth/bootstrap", keys, keys.token, "POST",
                                             Bytes(text.begin(), text.end()), std::move(headers),
                                             std::nullopt);
    checkWorkspaceStatus(reply.second);
  }

  // 4. Posting: the bootstrap preamble, then the packet.
  std::string preamble(bootstrapTag);
  preamble += keys.device;
  preamble += publicKey;
  Bytes posting(preamble.begin(), preamble.end());
  posting.insert(posting.end(), invitation.begin(), invitation.end());
  if (posting.size() > maximumBootstrapPosting) throw encryptionError("Invalid pairing request.");

  // 5. Post it under the identifier without its dashes.
  const std::string path = rpcPathOf(pairingID);
  {
    HTTPHeaders headers;
    headers.set("Content-Type", "application/octet-stream");
    Reply reply = co_await authorizedRequest(path, keys, keys.token, "POST", std::move(posting),
                                             std::move(headers), std::nullopt);
    checkWorkspaceStatus(reply.second);
  }

  // 6. The deadline runs on the monotonic clock, so a change of the system time neither cuts the
  // pairing short nor stretches it.
  const double deadline = clock::uptime() + pairingWindow;

  // 7 to 9. Poll, each time asking for the longest hold, until the answer is there.
  for (;;) {
    if (!(clock::uptime() < deadline))
      throw encryptionError("Pairing has not completed yet. Check that Tamrel is online.");
    HTTPHeaders wait;
    wait.set("X-Tamrel-Wait", "25");
    Reply poll = co_await authorizedRequest(path, keys, keys.token, "GET", std::nullopt,
                                            std::move(wait), std::nullopt);
    checkWorkspaceStatus(poll.second);

    if (poll.second.statusCode == 202) {
      boost::json::value progress = json::parse(
          std::string_view(reinterpret_cast<const char*>(poll.first.data()), poll.first.size()));
      const boost::json::object* object = json::asObject(progress);
      if (!object) throw encryptionError("Invalid workspace response.");
      std::optional<std::string_view> status;
      if (auto found = object->find("status"); found != object->end())
        status = json::asString(found->value());
      if (status == "queued" || status == "running") continue;
      throw encryptionError(
          "Pairing was interrupted. Create a new invitation if it cannot resume.");
    }

    std::optional<std::string> contentType = poll.second.value("Content-Type");
    if (!contentType || !contentType->starts_with("application/octet-stream"))
      throw encryptionError("Expected an encrypted pairing response.");
    co_return std::move(poll.first);
  }
}

boost::asio::awaitable<void> DirectWorkspaceTransport::cancelPairing(EncryptedCredentials keys,
                                                                     std::string pairingID) {
  if (!UUID::parse(pairingID)) co_return;
  // Made outside the try block: GCC 12 destroys temporaries of a co_await expression inside a
  // try block twice.
  std::string token = keys.token;
  auto acknowledgement = authorizedRequest(rpcPathOf(pairingID), std::move(keys), std::move(token),
                                           "DELETE", std::nullopt, HTTPHeaders(), std::nullopt);
  try {
    co_await std::move(acknowledgement);
  } catch (...) {
    // The answer is stored already; an acknowledgement that does not arrive changes nothing.
  }
}

}  // namespace tamrel
