#pragma once
// AES-256-GCM and ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce and a 16-byte tag.
// Convention: seal returns the ciphertext with the tag appended (plaintext length + 16 bytes);
// open takes that same form and returns the plaintext.
//
// Failures: a key that is not 32 bytes, crypto_error::incorrectKeySize; a nonce that is not 12
// bytes or a sealed input shorter than 16 bytes, crypto_error::incorrectParameterSize; a tag that
// does not match, crypto_error::authenticationFailure (nothing of the plaintext is returned).

#include <cstddef>

#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto {

inline constexpr std::size_t aeadKeySize = 32;
inline constexpr std::size_t aeadNonceSize = 12;
inline constexpr std::size_t aeadTagSize = 16;

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);

Bytes chachaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Bytes chachaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);

}  // namespace tamrel::crypto
