// Saved views: one private item fetched by its address from the service host, opened, proved to
// be the item asked for, held to the highest revision this connection has accepted, and marked
// online or offline.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>

#include "core/client/app_cipher.hpp"
#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/private/private_view_address.hpp"
#include "core/private/private_views.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/hpke.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

// Revisions are JSON integers that every reader holds exactly: below 2^53.
constexpr std::int64_t revisionLimit = std::int64_t{1} << 53;
// How far "syncedAt" may run ahead of this device's clock.
constexpr double clockSkewAllowance = 300;
// How recently the workspace must have been confirmed for the item to count as online.
constexpr double onlineWindow = 120;

// A decimal number header ("1734180000.25"); none for anything else.
std::optional<double> decimalNumber(std::string_view text) {
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+')
    text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string_view> viewStringMember(const boost::json::object& object,
                                                 std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? std::nullopt : json::asString(found->value());
}

std::optional<std::int64_t> integerMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? std::nullopt : json::asInt64(found->value());
}

std::optional<double> numberMember(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? std::nullopt : json::asNumber(found->value());
}

}  // namespace

Error notYetSyncedError() {
  constexpr std::string_view message =
      "This item has not finished syncing to encrypted storage yet.";
  boost::json::object userInfo;
  userInfo[localizedDescriptionKey] = message;
  return Error(std::string(privateViewErrorDomain), notYetSyncedCode, std::string(message),
               std::move(userInfo));
}

bool isNotYetSynced(const Error& error) noexcept {
  return error.is(privateViewErrorDomain, notYetSyncedCode);
}

boost::asio::awaitable<DirectWorkspaceTransport::SavedItem> DirectWorkspaceTransport::savedView(
    std::string route, EncryptedCredentials keys, bool chunk) {
  co_return co_await savedView(std::move(route), std::move(keys), chunk, nullptr);
}

boost::asio::awaitable<DirectWorkspaceTransport::SavedItem> DirectWorkspaceTransport::savedView(
    std::string route, EncryptedCredentials keys, bool chunk, Bytes* into) {
  // Request 1. The canonical route and its address (canonicalised once more inside).
  const std::string canonical = canonicalPrivateViewPath(route);
  const std::string address = privateViewAddress(canonical, keys);

  // Request 2. The direct-connection session token.
  std::string token;
  {
    RoutingState state = loadRoutingState(keys);
    auto found = state.find("token");
    std::optional<std::string_view> stored =
        found == state.end() ? std::nullopt : json::asString(found->value());
    if (!stored) throw encryptionError("Direct connection is not ready.");
    token = std::string(*stored);
  }

  // Request 3 to 5, reply 1 and 2: an authorised GET (path checks, connection unchanged before
  // and after, an HTTP response of bounded size).
  Reply reply = co_await authorizedRequest("/v1/private/views/" + address, keys, std::move(token),
                                           "GET", std::nullopt, {}, 60.0);
  Bytes sealed = std::move(reply.first);
  const HTTPResponse response = std::move(reply.second);

  // Reply 3, 4. Status.
  if (response.statusCode == 404) throw notYetSyncedError();
  checkWorkspaceStatus(response);

  // Reply 5. A sealed view of plausible size.
  std::optional<std::string> contentType = response.value("Content-Type");
  if (!contentType || !contentType->starts_with("application/octet-stream") ||
      sealed.size() < AppCipher::sealOverhead || sealed.size() > maximumSealedView)
    throw encryptionError("Invalid encrypted saved view.");

  // Reply 6. HPKE auth mode: the device's key opens, the server's key authenticates, and the
  // info (also the additional data) binds the kind, the device and the address. The plaintext
  // takes the ciphertext's place in the reply's own buffer (a chunk is megabytes); a chunk read
  // `into` a file's buffer has its body opened straight to the end of that buffer instead, which
  // is given back as it was if anything below fails.
  const std::span<std::uint8_t> plaintext =
      std::span<std::uint8_t>(sealed).subspan(32, sealed.size() - AppCipher::sealOverhead);
  const std::size_t intoSize = into ? into->size() : 0;
  struct Restore {
    Bytes* into;
    std::size_t size;
    ~Restore() {
      if (into) into->resize(size);
    }
  } restore{into, intoSize};
  std::optional<std::size_t> headSize;  // of a plaintext whose body went `into`
  {
    const Bytes info = AppCipher::info("private-view-response", keys.device, address);
    crypto::SecureBytes privateRaw;
    {
      Bytes raw = AppCipher::keyData(keys.privateKey);
      privateRaw.assign(raw.begin(), raw.end());
      crypto::cleanse(raw.data(), raw.size());
    }
    const Bytes serverRaw = AppCipher::keyData(keys.serverKey);
    const crypto::X25519PrivateKey deviceKey = crypto::X25519PrivateKey::fromRaw(privateRaw);
    const crypto::X25519PublicKey serverKey = crypto::X25519PublicKey::fromRaw(serverRaw);
    const crypto::ByteView whole(sealed);
    crypto::hpke::Recipient recipient = crypto::hpke::Recipient::auth(
        AppCipher::suite(), deviceKey, info, whole.first(32), serverKey);
    constexpr std::size_t field = AppCipher::lengthFieldSize;
    if (into && plaintext.size() >= field) {
      // The head in place, then the body where it belongs; nothing is used before the tag is
      // checked.
      crypto::hpke::Context::Opening opening = recipient.context().beginOpen(whole.subspan(32), info);
      opening.next(plaintext.first(field));
      headSize = AppCipher::headSize(plaintext.first(field), plaintext.size());
      opening.next(plaintext.subspan(field, headSize.value_or(field) - field));
      std::span<std::uint8_t> rest = plaintext.subspan(headSize.value_or(field));
      if (headSize) {
        into->resize(intoSize + rest.size());
        rest = std::span<std::uint8_t>(*into).subspan(intoSize);
      }
      opening.next(rest);
      opening.finish();
    } else {
      recipient.openInto(whole.subspan(32), info, plaintext);
    }
  }

  // Reply 7. Metadata and body (left in place until the view has passed its checks).
  AppCipher::Parts frame =
      headSize ? AppCipher::parts(plaintext.first(*headSize),
                                  std::span<const std::uint8_t>(*into).subspan(intoSize))
               : AppCipher::parts(plaintext);

  // Reply 8.
  ensureConnectionUnchanged(keys);

  // Reply 9. The view is the one asked for, of this account and device.
  const boost::json::object& metadata = frame.metadata;
  std::optional<std::int64_t> revision = integerMember(metadata, "revision");
  std::optional<double> syncedAt = numberMember(metadata, "syncedAt");
  bool matches = integerMember(metadata, "version") == 1 &&
                 viewStringMember(metadata, "owner") == std::string_view(*keys.accountID) &&
                 viewStringMember(metadata, "device") == std::string_view(keys.device) &&
                 viewStringMember(metadata, "id") == std::string_view(address) &&
                 viewStringMember(metadata, "path") == std::string_view(canonical) && revision &&
                 *revision >= 1 && *revision < revisionLimit && syncedAt &&
                 *syncedAt <= clock::now() + clockSkewAllowance;
  if (!matches) throw encryptionError("Saved view identity did not match.");

  // Reply 10. The revision ratchet: never back to an older snapshot than one already accepted.
  if (!chunk) {
    RoutingState state = loadRoutingState(keys);
    boost::json::object revisions;
    if (auto found = state.find("privateViewRevisions"); found != state.end()) {
      if (const boost::json::object* stored = json::asObject(found->value())) revisions = *stored;
    }
    std::optional<std::int64_t> stored = integerMember(revisions, address);
    if (stored && *revision < *stored)
      throw encryptionError("An older encrypted snapshot was rejected.");
    if (!stored || *revision != *stored) {
      revisions[address] = *revision;
      state["privateViewRevisions"] = std::move(revisions);
      saveRoutingState(state, keys);
    }
  }

  // Reply 11. Online: the service says so, and confirmed the item (or it was synced) recently.
  bool online = false;
  if (response.value("X-Tamrel-Private-Online") == "true") {
    double reference = *syncedAt;
    if (std::optional<std::string> checked = response.value("X-Tamrel-View-Checked-At")) {
      if (std::optional<double> at = decimalNumber(*checked)) reference = *at;
    }
    online = clock::now() - reference < onlineWindow;
  }

  SavedItem item{Bytes(), std::move(frame.metadata), online};
  if (frame.inflated) {
    item.body = std::move(*frame.inflated);
  } else if (into) {
    if (!headSize) {
      const std::span<const std::uint8_t> body = plaintext.subspan(frame.bodyOffset);
      into->insert(into->end(), body.begin(), body.end());
    }
    restore.into = nullptr;  // the body stays
  } else {
    // The body moves to the front of the buffer it is already in.
    const std::size_t bodySize = plaintext.size() - frame.bodyOffset;
    sealed.erase(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(32 + frame.bodyOffset));
    sealed.resize(bodySize);
    item.body = std::move(sealed);
  }
  co_return item;
}

}  // namespace tamrel
