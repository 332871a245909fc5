#pragma once
// Every address, label and name that the client core has built in, in one place. The host names
// lie under reserved top-level domains (.internal for the private-network workspace host, .test
// for the maker's service host), so a build can never reach a real host by accident. Tests keep
// these names and point them at 127.0.0.1 through their URL session's connect-to map.

#include <string_view>

namespace tamrel::built_in {

// The workspace host: "https://" and its name, the value of every request's Origin header.
inline constexpr std::string_view workspaceOrigin = "https://studio.tamrel.internal";
// The workspace host's mobile API, the base of relative request paths.
inline constexpr std::string_view workspaceBaseURL = "https://studio.tamrel.internal/api/mobile/v1";

// The maker's service host, which relays sealed requests to the workspace runtime.
inline constexpr std::string_view serviceHost = "service.tamrel.test";
inline constexpr std::string_view serviceOrigin = "https://service.tamrel.test";
// The relay address that every valid connection record holds.
inline constexpr std::string_view relayAddress = "https://service.tamrel.test/api/app/relay";

// The request envelope's HPKE info strings start with this label (protocol and version), followed
// directly by the kind; the service opens and seals with the same bytes.
inline constexpr std::string_view envelopeInfoLabel = "tamrel-app/1/";
// The HPKE pre-shared-key identifier of an invitation's PSK-mode seal.
inline constexpr std::string_view envelopePskIdentity = "tamrel-invite-v1";

// The keychain service of every item the system stores.
inline constexpr std::string_view keychainService = "TamrelEncryptedWorkspace";

// Routing proofs are signed over this 23-character label, one zero byte, then the payload; the
// service signs with the same bytes.
inline constexpr std::string_view proofDomainLabel = "tamrel-routing-proof-v1";
// The service's X25519 public key (standard Base64 of 32 bytes) that provisioning writes into a
// new connection record: the key of the server that opens the device's sealed requests.
inline constexpr std::string_view defaultServerKey = "ttTaWd9j6RmsQZG/Pw8OykhNEzdJ1pXT54jNBQJKzEQ=";

// The address key of a private view is derived with this label first in its HKDF info: 29 ASCII
// characters and one zero byte. The service stores views under addresses made the same way.
inline constexpr std::string_view privateViewAddressLabel{"tamrel-private-view-address-1\0", 30};

static_assert(workspaceOrigin.size() == 30);
static_assert(workspaceBaseURL.size() == 44);
static_assert(workspaceBaseURL.substr(0, workspaceOrigin.size()) == workspaceOrigin);
static_assert(serviceOrigin.substr(8) == serviceHost);
static_assert(relayAddress.substr(0, serviceOrigin.size()) == serviceOrigin);
static_assert(envelopeInfoLabel.size() == 13);
static_assert(envelopePskIdentity.size() == 16);
static_assert(proofDomainLabel.size() == 23);
static_assert(defaultServerKey.size() == 44);
static_assert(privateViewAddressLabel.size() == 30 && privateViewAddressLabel.back() == '\0');

}  // namespace tamrel::built_in
