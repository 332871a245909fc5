#pragma once
// Errors of the crypto layer: domain "TamrelCrypto". Messages name the operation and the sizes
// involved, never key material or plaintext.

#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace tamrel::crypto_error {

inline constexpr std::string_view domain = "TamrelCrypto";

// A key of the wrong length (X25519, Ed25519, AEAD or HPKE pre-shared key).
inline constexpr long incorrectKeySize = 1;
// Another input of the wrong length: a nonce that is not 12 bytes, a ciphertext shorter than its
// tag, an HKDF or HPKE export length out of range, an HPKE encapsulated key that is not 32 bytes.
inline constexpr long incorrectParameterSize = 2;
// An AEAD open found the tag wrong: the ciphertext, tag, nonce, key or additional data differ
// from what was sealed. Callers map this one to their own failures.
inline constexpr long authenticationFailure = 3;
// An X25519 agreement whose result is all zero: the peer's public key has low order.
inline constexpr long invalidSharedSecret = 4;
// HPKE set-up refused: an unsupported suite, or a pre-shared key and identifier that do not fit
// the mode (both present exactly in the psk modes).
inline constexpr long invalidHpkeParameters = 5;
// An HPKE context sealed or opened its last possible message.
inline constexpr long messageLimitReached = 6;
// The underlying library failed where it should not (allocation, random source).
inline constexpr long internalFailure = 7;

Error make(long code, std::string message);
inline bool is(const Error& e, long code) { return e.is(domain, code); }

}  // namespace tamrel::crypto_error
