/*
 * Implements the AES-256-GCM and ChaCha20-Poly1305 seal and open calls, plus ChaChaPolyContext, a
 * ChaCha20-Poly1305 context that keeps its key between messages. The one-shot functions check the
 * key and nonce sizes and size the output as the plaintext plus the tag, or the sealed data minus
 * the tag. They then pass the library cipher to detail::aeadSeal or detail::aeadOpen.
 * ChaChaPolyContext holds one library context for sealing and one for opening, and both are keyed
 * by setKey. seal and open refuse to run until setKey has succeeded, check their own sizes, and
 * then use the pre-keyed contexts.
 */
#include "platform/crypto/aead.hpp"

#include <string>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/openssl_support.hpp"

namespace tamrel::crypto {
namespace {

// The key is checked before the nonce, so a call where both are wrong reports incorrectKeySize.
// `cipher` is used only in the message.
void checkSizes(std::string_view cipher, ByteView key, ByteView nonce) {
  if (key.size() != aeadKeySize)
    throw crypto_error::make(crypto_error::incorrectKeySize,
                             std::string(cipher) + " needs a 32-byte key, not " +
                                 std::to_string(key.size()) + " bytes.");
  if (nonce.size() != aeadNonceSize)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             std::string(cipher) + " needs a 12-byte nonce, not " +
                                 std::to_string(nonce.size()) + " bytes.");
}

// This must run before any code subtracts aeadTagSize from a sealed size: with std::size_t, a
// 10-byte input would give 10 - 16, which wraps to a huge value.
void checkSealedSize(std::string_view cipher, ByteView sealed) {
  if (sealed.size() < aeadTagSize)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             std::string(cipher) + " sealed data of " + std::to_string(sealed.size()) +
                                 " bytes is shorter than its 16-byte tag.");
}

Bytes sealWith(std::string_view name, const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
               ByteView plaintext, ByteView aad) {
  checkSizes(name, key, nonce);
  // For example, a 5-byte plaintext gets a 21-byte output: the 5 ciphertext bytes, then the
  // 16-byte tag.
  Bytes out(plaintext.size() + aeadTagSize);
  detail::aeadSeal(cipher, key, nonce, plaintext, aad, out);
  return out;
}

Bytes openWith(std::string_view name, const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
               ByteView ciphertextAndTag, ByteView aad) {
  checkSizes(name, key, nonce);
  checkSealedSize(name, ciphertextAndTag);
  // The subtraction cannot wrap because checkSealedSize passed; a sealed input of exactly 16 bytes
  // opens to an empty plaintext.
  Bytes out(ciphertextAndTag.size() - aeadTagSize);
  detail::aeadOpen(cipher, key, nonce, ciphertextAndTag, aad, out);
  return out;
}

}  // namespace

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return sealWith("AES-GCM", detail::aes256GcmCipher(), key, nonce, plaintext, aad);
}

Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
  return openWith("AES-GCM", detail::aes256GcmCipher(), key, nonce, ciphertextAndTag, aad);
}

Bytes chachaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return sealWith("ChaCha20-Poly1305", detail::chachaPolyCipher(), key, nonce, plaintext, aad);
}

Bytes chachaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
  return openWith("ChaCha20-Poly1305", detail::chachaPolyCipher(), key, nonce, ciphertextAndTag,
                  aad);
}

// There are two contexts, so that sealing and opening each keep their own keyed set-up. Each
// pointer is null if the library could not allocate it, and the constructor checks for that.
struct ChaChaPolyContext::Contexts {
  detail::CipherCtxPtr sealing{EVP_CIPHER_CTX_new()};
  detail::CipherCtxPtr opening{EVP_CIPHER_CTX_new()};
};

ChaChaPolyContext::ChaChaPolyContext() : contexts_(std::make_unique<Contexts>()) {
  if (!contexts_->sealing || !contexts_->opening) detail::throwLibraryFailure("AEAD set-up");
}

ChaChaPolyContext::~ChaChaPolyContext() = default;
ChaChaPolyContext::ChaChaPolyContext(ChaChaPolyContext&&) noexcept = default;
ChaChaPolyContext& ChaChaPolyContext::operator=(ChaChaPolyContext&&) noexcept = default;

void ChaChaPolyContext::setKey(ByteView key) {
  // keyed_ is cleared first, so that any throw below leaves the context unable to seal or open
  // rather than still keyed with an older key.
  keyed_ = false;
  // This zero nonce only satisfies checkSizes' nonce check; each message supplies its real nonce
  // in seal or open.
  const std::uint8_t anyNonce[aeadNonceSize] = {};
  checkSizes("ChaCha20-Poly1305", key, ByteView(anyNonce));
  if (!contexts_) throw crypto_error::make(crypto_error::internalFailure, "The context was moved.");
  const EVP_CIPHER* cipher = detail::chachaPolyCipher();
  // Both directions get the same key with no IV yet. If either call fails, keyed_ stays false.
  if (EVP_EncryptInit_ex2(contexts_->sealing.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(contexts_->opening.get(), cipher, key.data(), nullptr, nullptr) != 1) {
    detail::throwLibraryFailure("AEAD set-up");
  }
  keyed_ = true;
}

void ChaChaPolyContext::seal(ByteView nonce, ByteView plaintext, ByteView aad,
                             std::span<std::uint8_t> out) {
  if (!keyed_) throw crypto_error::make(crypto_error::incorrectKeySize, "No key was set.");
  // The output must match exactly; for example, a 100-byte plaintext needs a 116-byte `out`.
  if (nonce.size() != aeadNonceSize || out.size() != plaintext.size() + aeadTagSize) {
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "ChaCha20-Poly1305 needs a 12-byte nonce and room for the tag.");
  }
  detail::aeadSealWith(contexts_->sealing.get(), nonce, plaintext, aad, out);
}

void ChaChaPolyContext::open(ByteView nonce, ByteView ciphertextAndTag, ByteView aad,
                             std::span<std::uint8_t> out) {
  if (!keyed_) throw crypto_error::make(crypto_error::incorrectKeySize, "No key was set.");
  // This check comes before the size comparison below, so that ciphertextAndTag.size() -
  // aeadTagSize cannot wrap.
  checkSealedSize("ChaCha20-Poly1305", ciphertextAndTag);
  if (nonce.size() != aeadNonceSize || out.size() != ciphertextAndTag.size() - aeadTagSize) {
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             "ChaCha20-Poly1305 needs a 12-byte nonce and room for the plaintext.");
  }
  detail::aeadOpenWith(contexts_->opening.get(), nonce, ciphertextAndTag, aad, out);
}

}  // namespace tamrel::crypto
