#pragma once
// X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032). Private keys live in the
// underlying library's key objects, which wipe them when freed; raw copies come back as
// SecureBytes. A key of the wrong length fails with crypto_error::incorrectKeySize.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/crypto/secure_bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tamrel::crypto {

namespace detail {
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
}  // namespace detail

inline constexpr std::size_t x25519KeySize = 32;
inline constexpr std::size_t ed25519KeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

class X25519PublicKey {
 public:
  // Any 32 bytes; the agreement masks the top bit as RFC 7748 does.
  static X25519PublicKey fromRaw(ByteView raw);
  const std::array<std::uint8_t, 32>& rawRepresentation() const noexcept { return raw_; }
  bool operator==(const X25519PublicKey&) const = default;

 private:
  explicit X25519PublicKey(const std::array<std::uint8_t, 32>& raw) : raw_(raw) {}
  std::array<std::uint8_t, 32> raw_;
  friend class X25519PrivateKey;
};

class X25519PrivateKey {
 public:
  static X25519PrivateKey generate();
  static X25519PrivateKey fromRaw(ByteView raw);

  X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
  X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept = default;

  SecureBytes rawRepresentation() const;
  // Computed once, when the key is made.
  const X25519PublicKey& publicKey() const noexcept { return publicKey_; }
  // X25519(this, peer). An all-zero result (a low-order peer key) fails with
  // crypto_error::invalidSharedSecret.
  SecureBytes sharedSecret(const X25519PublicKey& peer) const;

 private:
  explicit X25519PrivateKey(detail::PkeyPtr key);
  detail::PkeyPtr key_;
  X25519PublicKey publicKey_;
};

class Ed25519PublicKey {
 public:
  // Any 32 bytes; an encoding that is not a curve point makes every verification fail.
  static Ed25519PublicKey fromRaw(ByteView raw);
  const std::array<std::uint8_t, 32>& rawRepresentation() const noexcept { return raw_; }
  // True only for a 64-byte signature that verifies over `data` (RFC 8032, with the
  // canonical-S check).
  bool isValidSignature(ByteView signature, ByteView data) const;
  bool operator==(const Ed25519PublicKey&) const = default;

 private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, 32>& raw) : raw_(raw) {}
  std::array<std::uint8_t, 32> raw_;
  friend class Ed25519PrivateKey;
};

class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  // The 32-byte seed of RFC 8032.
  static Ed25519PrivateKey fromSeed(ByteView seed);

  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept = default;

  // The 32-byte seed.
  SecureBytes rawRepresentation() const;
  const Ed25519PublicKey& publicKey() const noexcept { return publicKey_; }
  // The 64-byte signature of `data` (deterministic).
  Bytes sign(ByteView data) const;

 private:
  explicit Ed25519PrivateKey(detail::PkeyPtr key);
  detail::PkeyPtr key_;
  Ed25519PublicKey publicKey_;
};

}  // namespace tamrel::crypto
