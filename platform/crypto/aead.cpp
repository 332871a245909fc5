#include "platform/crypto/aead.hpp"

#include <string>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/openssl_support.hpp"

namespace tamrel::crypto {
namespace {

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

void checkSealedSize(std::string_view cipher, ByteView sealed) {
  if (sealed.size() < aeadTagSize)
    throw crypto_error::make(crypto_error::incorrectParameterSize,
                             std::string(cipher) + " sealed data of " + std::to_string(sealed.size()) +
                                 " bytes is shorter than its 16-byte tag.");
}

Bytes sealWith(std::string_view name, const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
               ByteView plaintext, ByteView aad) {
  checkSizes(name, key, nonce);
  Bytes out(plaintext.size() + aeadTagSize);
  detail::aeadSeal(cipher, key, nonce, plaintext, aad, out);
  return out;
}

Bytes openWith(std::string_view name, const EVP_CIPHER* cipher, ByteView key, ByteView nonce,
               ByteView ciphertextAndTag, ByteView aad) {
  checkSizes(name, key, nonce);
  checkSealedSize(name, ciphertextAndTag);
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
  return openWith("ChaCha20-Poly1305", detail::chachaPolyCipher(), key, nonce, ciphertextAndTag, aad);
}

}  // namespace tamrel::crypto
