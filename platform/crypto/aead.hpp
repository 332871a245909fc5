#pragma once
// AES-256-GCM and ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce and a 16-byte tag.
// Convention: seal returns the ciphertext with the tag appended (plaintext length + 16 bytes);
// open takes that same form and returns the plaintext.
//
// Failures: a key that is not 32 bytes, crypto_error::incorrectKeySize; a nonce that is not 12
// bytes or a sealed input shorter than 16 bytes, crypto_error::incorrectParameterSize; a tag that
// does not match, crypto_error::authenticationFailure (nothing of the plaintext is returned).

#include <cstddef>
#include <memory>
#include <span>

#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto {

inline constexpr std::size_t aeadKeySize = 32;
inline constexpr std::size_t aeadNonceSize = 12;
inline constexpr std::size_t aeadTagSize = 16;

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);

Bytes chachaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Bytes chachaPolyOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView aad);

// ChaCha20-Poly1305 for a stream of messages under one key: the library's contexts are made and
// keyed once, and each message only sets its nonce, where the functions above set up a context
// per call. Same sizes, output form and failures as chachaPolySeal and chachaPolyOpen; the
// output goes into the caller's buffer, which may be the input itself (in place).
class ChaChaPolyContext {
 public:
  ChaChaPolyContext();
  ~ChaChaPolyContext();
  ChaChaPolyContext(ChaChaPolyContext&&) noexcept;
  ChaChaPolyContext& operator=(ChaChaPolyContext&&) noexcept;

  // Keys both directions (incorrectKeySize for a key that is not 32 bytes, which leaves the
  // context without a key). A context without a key refuses to seal or open.
  void setKey(ByteView key);
  bool keyed() const noexcept { return keyed_; }

  // `out` holds plaintext + 16 bytes: the ciphertext, then the tag.
  void seal(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
  // `out` holds ciphertextAndTag - 16 bytes. On authenticationFailure `out` is wiped.
  void open(ByteView nonce, ByteView ciphertextAndTag, ByteView aad, std::span<std::uint8_t> out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
  bool keyed_ = false;
};

}  // namespace tamrel::crypto
