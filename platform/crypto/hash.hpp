#pragma once
// SHA-256, HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869).

#include <cstddef>
#include <memory>

#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto {

inline constexpr std::size_t sha256Size = 32;

// The 32-byte SHA-256 digest of `data`.
Bytes sha256(ByteView data);

// The SHA-256 digest of data given in pieces, in order, as if joined: a file hashed chunk by
// chunk while each chunk is still in the cache.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  // The digest of everything given; the object is spent afterwards.
  Bytes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
