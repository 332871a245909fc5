#pragma once
// Private-view addressing. The service host keeps the user's end-to-end encrypted items under
// opaque addresses: a keyed digest of the item's canonical route, under a key that only this
// device and the service's key holder can derive. Three stateless operations that every reader of
// private views shares:
//
//   canonicalPrivateViewPath   one text for every way of writing the same request: query pairs
//                              in name order, volatile long-polling names dropped, defaults
//                              normalised, every name and value re-encoded one way
//   privateViewAddress         HMAC-SHA256 of the canonical path under a key derived (HKDF) from
//                              the X25519 agreement of the device key and the server key, bound
//                              to the account and the device
//   isPrivateViewPath          whether a route is served from private views at all
//
// A route is a path relative to the mobile API prefix, with an optional query; the prefix may
// still be present. Safe on any thread; nothing is cached.

#include <array>
#include <string>
#include <string_view>

#include "core/client/encrypted_credentials.hpp"

namespace tamrel {

// The fixed private-view routes, in their order.
inline constexpr std::array<std::string_view, 15> privateViewRoutes = {"authority",
                                                                       "contexts",
                                                                       "projects",
                                                                       "shared-projects",
                                                                       "workspace",
                                                                       "widgets",
                                                                       "models/preferences",
                                                                       "models/catalog",
                                                                       "personal-services/archive",
                                                                       "personal-services/events",
                                                                       "personal-services/trips",
                                                                       "skills",
                                                                       "work/tasks",
                                                                       "schedule",
                                                                       "desktop/devices"};

// Every other private-view route (the pattern carries its own anchors).
extern const std::string_view privateViewPattern;

// The canonical path of `route`. Throws encryptionError "Invalid private view path." (length,
// more than one "?", a leading "/", "%", "..", ":" in the route part; "#", "\", CR, LF or NUL
// anywhere; text that is not UTF-8) or "Invalid private view parameter." (a query part without
// "=", an empty part, an undecodable name or value, a repeated name).
std::string canonicalPrivateViewPath(std::string_view route);

// The 64 lower-case hex digits of the private-view address of `route` for this connection.
// Throws "Sign in first." without an account (before anything else), "Invalid encryption key."
// for a key that is not Base64, the crypto layer's error for a key of the wrong length, then the
// errors of canonicalPrivateViewPath.
std::string privateViewAddress(std::string_view route, const EncryptedCredentials& keys);

// True when `route` canonicalises and its route part is a fixed private-view route or matches
// privateViewPattern. Never throws.
bool isPrivateViewPath(std::string_view route) noexcept;

}  // namespace tamrel
