#pragma once
// Internal to platform/crypto: owning handles for OpenSSL objects and the algorithms fetched once
// per process, so hot paths do no provider look-ups.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/evp.h>

#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto::detail {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

const EVP_MD* sha256Md();
const EVP_CIPHER* aes128GcmCipher();
const EVP_CIPHER* aes256GcmCipher();
const EVP_CIPHER* chachaPolyCipher();

// Throws crypto_error::internalFailure naming `operation`; OpenSSL's error queue is cleared.
[[noreturn]] void throwLibraryFailure(std::string_view operation);

// AEAD with a 12-byte nonce and a 16-byte tag appended; sizes are checked by the callers
// (`out` is plaintext + 16 bytes for a seal, ciphertext - 16 for an open).
void aeadSeal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView plaintext,
              ByteView aad, std::span<std::uint8_t> out);
void aeadOpen(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView ciphertextAndTag,
              ByteView aad, std::span<std::uint8_t> out);
// The same with a context already set up with its cipher and key: only the nonce is set.
void aeadSealWith(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView plaintext, ByteView aad,
                  std::span<std::uint8_t> out);
void aeadOpenWith(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView ciphertextAndTag, ByteView aad,
                  std::span<std::uint8_t> out);
// An open in steps: a context set up with key, nonce and additional data; the ciphertext in
// pieces, in order, each decrypted to `out` (of its size); then the tag, false when it does not
// match (whatever was decrypted is then unauthenticated).
CipherCtxPtr aeadOpenStart(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad);
void aeadOpenPart(EVP_CIPHER_CTX* ctx, ByteView ciphertext, std::uint8_t* out);
bool aeadOpenEnd(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag);

// HKDF-SHA256 over inputs given in pieces, so labelled inputs need no concatenated copy (the
// pieces are fed in order, as if joined). Lengths are checked by the callers.
// PRK = HMAC(salt, ikm[0] | ikm[1] | ...), 32 bytes into `prk`.
void hkdfExtractParts(ByteView salt, std::initializer_list<ByteView> ikm, std::span<std::uint8_t, 32> prk);
// OKM = Expand(prk, info[0] | info[1] | ..., out.size()), out.size() at most 8160.
void hkdfExpandParts(ByteView prk, std::initializer_list<ByteView> info, std::span<std::uint8_t> out);

// A fixed-size secret on the stack, wiped when it goes out of scope.
template <std::size_t N>
struct WipedArray {
  std::uint8_t bytes[N] = {};
  ~WipedArray() { cleanse(bytes, N); }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes, N); }
  ByteView view() const noexcept { return ByteView(bytes, N); }
};

}  // namespace tamrel::crypto::detail
