#pragma once
// SHA-256, HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869).

#include <cstddef>

#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto {

inline constexpr std::size_t sha256Size = 32;

// The 32-byte SHA-256 digest of `data`.
Bytes sha256(ByteView data);

// The 32-byte HMAC-SHA256 code of `data` under `key` (any length).
Bytes hmacSha256(ByteView key, ByteView data);

// HKDF-Extract: PRK = HMAC-SHA256(salt, ikm); an empty salt counts as 32 zero bytes.
SecureBytes hkdfExtract(ByteView salt, ByteView ikm);

// HKDF-Expand of a pseudorandom key to `length` bytes (0 to 8160). A longer length fails with
// crypto_error::incorrectParameterSize.
SecureBytes hkdfExpand(ByteView prk, ByteView info, std::size_t length);

// HKDF: Expand(Extract(salt, ikm), info, length).
SecureBytes hkdf(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// `count` bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t count);

}  // namespace tamrel::crypto
