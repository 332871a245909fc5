/*
 * Implements X25519 agreement and Ed25519 signing and verification on top of the library's key
 * objects. Public keys are kept as 32-byte arrays and imported into a fresh library key each time
 * they are used. Private keys stay in library key objects: they come from a thread-local import
 * cache, and their public half is exported once, in the constructor. Set-up failures go through
 * throwLibraryFailure. An all-zero agreement result throws invalidSharedSecret, while a bad
 * signature only makes verification return false.
 */
#include "platform/crypto/curve25519.hpp"

#include <algorithm>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/openssl_support.hpp"

namespace tamrel::crypto {

// The deleter is defined here so that the header needs only a forward declaration of EVP_PKEY.
void detail::PkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

using detail::PkeyPtr;
using detail::throwLibraryFailure;
using Raw32 = std::array<std::uint8_t, 32>;

void checkKeySize(std::string_view what, ByteView raw, std::size_t expected) {
  if (raw.size() != expected)
    throw crypto_error::make(crypto_error::incorrectKeySize,
                             std::string(what) + " must be " + std::to_string(expected) +
                                 " bytes, not " + std::to_string(raw.size()) + ".");
}

// Precondition: `raw` is exactly 32 bytes, which every caller ensures first with checkKeySize.
Raw32 toRaw32(ByteView raw) {
  Raw32 out;
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

PkeyPtr privateKeyFromRaw(int type, ByteView raw) {
  // The library derives and stores the public key as part of the import: a scalar
  // multiplication, as costly as an agreement. A device imports the same key for every message
  // it seals or opens, so the last key imported on this thread is kept (the library's key
  // objects are reference-counted and not changed after import) and handed out again for the
  // same bytes. Its copy of the raw key is wiped when it is replaced and when the thread ends.
  struct LastImport {
    int type = 0;
    SecureBytes raw;
    PkeyPtr key;
  };
  // Each thread keeps its own entry, so the cache needs no locking.
  thread_local LastImport last;
  // A hit needs the same key type, because the same 32 bytes give different X25519 and Ed25519
  // keys. The bytes are compared in constant time. The returned PkeyPtr owns the extra reference
  // taken by EVP_PKEY_up_ref, while the cache keeps its own.
  if (last.key && last.type == type && last.raw.size() == raw.size() &&
      CRYPTO_memcmp(last.raw.data(), raw.data(), raw.size()) == 0 &&
      EVP_PKEY_up_ref(last.key.get()) == 1)
    return PkeyPtr(last.key.get());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key) throwLibraryFailure("private key import");
  // This takes a second reference for the cache. If up_ref fails, the fresh key is still returned
  // and the previous entry stays in place.
  if (EVP_PKEY_up_ref(key.get()) == 1) {
    // reset releases the cache's reference to the key it held before.
    last.key.reset(key.get());
    last.type = type;
    last.raw.assign(raw.begin(), raw.end());
  }
  return key;
}

// Public keys are not cached: each verification or agreement imports its peer key again.
PkeyPtr publicKeyFromRaw(int type, const Raw32& raw) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
  if (!key) throwLibraryFailure("public key import");
  return key;
}

Raw32 rawPublicKey(EVP_PKEY* key) {
  Raw32 out;
  std::size_t size = out.size();
  // `size` goes in as the buffer's capacity, 32, and must come back as 32.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != out.size())
    throwLibraryFailure("public key export");
  return out;
}

SecureBytes rawPrivateKey(EVP_PKEY* key) {
  SecureBytes out(32);
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_private_key(key, out.data(), &size) != 1 || size != out.size())
    throwLibraryFailure("private key export");
  return out;
}

PkeyPtr generateKey(const char* algorithm) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm));
  if (!key) throwLibraryFailure("key generation");
  return key;
}

}  // namespace

// X25519

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw) {
  checkKeySize("An X25519 public key", raw, x25519KeySize);
  return X25519PublicKey(toRaw32(raw));
}

// key_ is declared before publicKey_, so it is initialised first and rawPublicKey reads the
// moved-in key, not the moved-from parameter.
X25519PrivateKey::X25519PrivateKey(PkeyPtr key)
    : key_(std::move(key)), publicKey_(rawPublicKey(key_.get())) {}

X25519PrivateKey X25519PrivateKey::generate() { return X25519PrivateKey(generateKey("X25519")); }

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
  checkKeySize("An X25519 private key", raw, x25519KeySize);
  return X25519PrivateKey(privateKeyFromRaw(EVP_PKEY_X25519, raw));
}

SecureBytes X25519PrivateKey::rawRepresentation() const { return rawPrivateKey(key_.get()); }

SecureBytes X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
  PkeyPtr peerKey = publicKeyFromRaw(EVP_PKEY_X25519, peer.raw_);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), 0) != 1)
    throwLibraryFailure("X25519 set-up");
  SecureBytes secret(32);
  std::size_t size = secret.size();
  // The library refuses to return an all-zero result; the check below says so in our terms
  // whichever way it reports it.
  bool derived = EVP_PKEY_derive(ctx.get(), secret.data(), &size) == 1 && size == secret.size();
  // This clears any entry a refused derive left in the library's error queue, so that a later,
  // unrelated error check does not see it.
  ERR_clear_error();
  if (!derived || std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; }))
    throw crypto_error::make(crypto_error::invalidSharedSecret,
                             "The X25519 agreement gave an all-zero shared secret; the peer's "
                             "public key is not acceptable.");
  return secret;
}

// Ed25519

Ed25519PublicKey Ed25519PublicKey::fromRaw(ByteView raw) {
  checkKeySize("An Ed25519 public key", raw, ed25519KeySize);
  return Ed25519PublicKey(toRaw32(raw));
}

bool Ed25519PublicKey::isValidSignature(ByteView signature, ByteView data) const {
  // A signature of the wrong size returns false before any library work.
  if (signature.size() != ed25519SignatureSize) return false;
  PkeyPtr key = publicKeyFromRaw(EVP_PKEY_ED25519, raw_);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1)
    throwLibraryFailure("Ed25519 verification set-up");
  // Only a result of 1 counts as valid; 0 and negative results, including those from a public key
  // that does not decode to a point, give false.
  bool valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                                data.size()) == 1;
  // This clears the error queue for the same reason as in sharedSecret.
  ERR_clear_error();
  return valid;
}

Ed25519PrivateKey::Ed25519PrivateKey(PkeyPtr key)
    : key_(std::move(key)), publicKey_(rawPublicKey(key_.get())) {}

Ed25519PrivateKey Ed25519PrivateKey::generate() { return Ed25519PrivateKey(generateKey("ED25519")); }

Ed25519PrivateKey Ed25519PrivateKey::fromSeed(ByteView seed) {
  checkKeySize("An Ed25519 private key", seed, ed25519KeySize);
  return Ed25519PrivateKey(privateKeyFromRaw(EVP_PKEY_ED25519, seed));
}

SecureBytes Ed25519PrivateKey::rawRepresentation() const { return rawPrivateKey(key_.get()); }

// The digest is null and the message is signed whole, not pre-hashed, as Ed25519 requires.
Bytes Ed25519PrivateKey::sign(ByteView data) const {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                                    nullptr) != 1)
    throwLibraryFailure("Ed25519 signing set-up");
  Bytes signature(ed25519SignatureSize);
  std::size_t size = signature.size();
  // The signature must come back as exactly 64 bytes.
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1 ||
      size != signature.size())
    throwLibraryFailure("Ed25519 signing");
  return signature;
}

}  // namespace tamrel::crypto
