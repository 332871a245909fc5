/*
 * Looks up SHA-256 and three AEAD ciphers once per process, turns library failures into
 * crypto_error::internalFailure, and runs AEAD seal and open over an OpenSSL cipher context.
 * initialise binds cipher and key, and the With functions then set each message's nonce on that
 * context. An open can also go in steps: aeadOpenStart sets key, nonce and additional data,
 * aeadOpenPart decrypts each piece, and aeadOpenEnd checks the tag. Sealed output is the
 * ciphertext followed by its 16-byte tag.
 */
#include "platform/crypto/openssl_support.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/err.h>

#include "platform/crypto/crypto_error.hpp"

namespace tamrel::crypto::detail {
namespace {

// Fetched once; the objects live as long as the process.
const EVP_CIPHER* fetchCipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throwLibraryFailure(name);
  return cipher;
}

}  // namespace

const EVP_MD* sha256Md() {
  // The static is initialised once even under concurrent first calls; if the lambda throws, the
  // next call tries the fetch again.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throwLibraryFailure("SHA256");
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* aes128GcmCipher() {
  static const EVP_CIPHER* cipher = fetchCipher("AES-128-GCM");
  return cipher;
}

const EVP_CIPHER* aes256GcmCipher() {
  static const EVP_CIPHER* cipher = fetchCipher("AES-256-GCM");
  return cipher;
}

const EVP_CIPHER* chachaPolyCipher() {
  static const EVP_CIPHER* cipher = fetchCipher("ChaCha20-Poly1305");
  return cipher;
}

void throwLibraryFailure(std::string_view operation) {
  // Drops whatever the library queued, so the thrown error names only the operation and the
  // thread's queue is left empty.
  ERR_clear_error();
  throw crypto_error::make(crypto_error::internalFailure,
                           "The crypto library failed during " + std::string(operation) + ".");
}

namespace {

constexpr int tagSize = 16;

// Feeds `data` in pieces that fit the library's int lengths.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Each piece stays within int; for 3221225472 bytes this is three pieces of 1073741823 and a
    // last of 3.
    int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX / 2));
    int written = 0;
    // A null out feeds additional data, which produces no output.
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written, data.data() + done, piece)
                     : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written, data.data() + done, piece);
    if (ok != 1) return false;
    // Output advances with input because these ciphers produce exactly one output byte per input
    // byte.
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

// A context with the cipher and key; the nonce (of the cipher's default length, 12 bytes) is set
// by aeadSealWith or aeadOpenWith.
CipherCtxPtr initialise(const EVP_CIPHER* cipher, bool encrypt, ByteView key) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throwLibraryFailure("AEAD set-up");
  // No nonce yet: the key is bound once, and each seal or open sets its own nonce.
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr);
  if (ok != 1) throwLibraryFailure("AEAD set-up");
  return ctx;
}

// Sets the nonce of a context that has its cipher and key, and feeds it the additional data.
void startOpen(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView aad) {
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      !update(ctx, false, nullptr, aad))
    throwLibraryFailure("AEAD set-up");
}

}  // namespace

void aeadSealWith(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView plaintext, ByteView aad,
                  std::span<std::uint8_t> out) {
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1)
    throwLibraryFailure("AEAD set-up");
  // Additional data must go in before the plaintext.
  if (!update(ctx, true, nullptr, aad) || !update(ctx, true, out.data(), plaintext))
    throwLibraryFailure("AEAD seal");
  int written = 0;
  // The tag lands at out + plaintext.size(), so out must hold plaintext plus 16 bytes.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagSize, out.data() + plaintext.size()) != 1)
    throwLibraryFailure("AEAD seal");
}

void aeadOpenWith(EVP_CIPHER_CTX* ctx, ByteView nonce, ByteView ciphertextAndTag, ByteView aad,
                  std::span<std::uint8_t> out) {
  // The input must be at least 16 bytes, the tag's length.
  ByteView ciphertext = ciphertextAndTag.first(ciphertextAndTag.size() - tagSize);
  // The tag is read before anything is written: `out` may be the input itself.
  std::uint8_t tag[tagSize];
  std::copy(ciphertextAndTag.end() - tagSize, ciphertextAndTag.end(), tag);

  startOpen(ctx, nonce, aad);
  aeadOpenPart(ctx, ciphertext, out.data());
  if (!aeadOpenEnd(ctx, tag)) {
    // The tag did not match: the plaintext computed so far is unauthenticated, so none of it
    // leaves this function.
    cleanse(out.data(), out.size());
    throw crypto_error::make(crypto_error::authenticationFailure,
                             "The sealed data could not be authenticated.");
  }
}

void aeadSeal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView plaintext,
              ByteView aad, std::span<std::uint8_t> out) {
  // A fresh context for this one message, freed on return or throw.
  CipherCtxPtr ctx = initialise(cipher, true, key);
  aeadSealWith(ctx.get(), nonce, plaintext, aad, out);
}

CipherCtxPtr aeadOpenStart(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad) {
  CipherCtxPtr ctx = initialise(cipher, false, key);
  startOpen(ctx.get(), nonce, aad);
  return ctx;
}

void aeadOpenPart(EVP_CIPHER_CTX* ctx, ByteView ciphertext, std::uint8_t* out) {
  if (!update(ctx, false, out, ciphertext)) throwLibraryFailure("AEAD open");
}

bool aeadOpenEnd(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag) {
  // The tag is copied because the control call takes a writable buffer.
  std::uint8_t copy[tagSize];
  std::copy(tag, tag + tagSize, copy);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagSize, copy) != 1)
    throwLibraryFailure("AEAD open");
  int written = 0;
  std::uint8_t none[tagSize];
  // Final writes no bytes here; a result other than 1 means the tag did not match.
  if (EVP_DecryptFinal_ex(ctx, none, &written) == 1) return true;
  // An expected tag mismatch is not a library failure, so its queued error is dropped.
  ERR_clear_error();
  return false;
}

void aeadOpen(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView ciphertextAndTag,
              ByteView aad, std::span<std::uint8_t> out) {
  CipherCtxPtr ctx = initialise(cipher, false, key);
  aeadOpenWith(ctx.get(), nonce, ciphertextAndTag, aad, out);
}

}  // namespace tamrel::crypto::detail
