#pragma once
// Hybrid public-key encryption, RFC 9180, with KEM DHKEM(X25519, HKDF-SHA256), KDF HKDF-SHA256
// and AEAD AES-256-GCM (AES-128-GCM and ChaCha20-Poly1305 too), in the four modes base, psk, auth
// and auth_psk.
//
// A Sender encapsulates a fresh ephemeral key to the recipient's public key; its
// encapsulatedKey() (32 bytes) travels with the ciphertexts. A Recipient is set up from that
// encapsulated key and its own private key. Each side then seals or opens messages in order:
// the first call uses sequence number 0, the next 1, and so on. Ciphertexts carry the 16-byte tag
// at their end.
//
// Failures are tamrel::Error of crypto_error: a wrong-length key or encapsulated key, a pre-shared
// key and identifier that do not fit the mode, an unsupported suite, an all-zero X25519 agreement
// (invalidSharedSecret), a failed open (authenticationFailure).

#include <cstdint>
#include <memory>
#include <span>

#include "platform/crypto/curve25519.hpp"
#include "platform/crypto/secure_bytes.hpp"

namespace tamrel::crypto::hpke {

enum class Kem : std::uint16_t { x25519HkdfSha256 = 0x0020 };
enum class Kdf : std::uint16_t { hkdfSha256 = 0x0001 };
enum class Aead : std::uint16_t { aes128Gcm = 0x0001, aes256Gcm = 0x0002, chaCha20Poly1305 = 0x0003 };

struct Suite {
  Kem kem = Kem::x25519HkdfSha256;
  Kdf kdf = Kdf::hkdfSha256;
  Aead aead = Aead::aes256Gcm;
  bool operator==(const Suite&) const = default;
};

// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM.
inline constexpr Suite x25519Sha256AesGcm256{};

enum class Mode : std::uint8_t { base = 0x00, psk = 0x01, auth = 0x02, authPsk = 0x03 };

struct AeadParameters;
class Context;
class Sender;
namespace detail {
struct ContextSecrets;
Context keySchedule(Mode mode, const Suite& suite, ByteView sharedSecret, ByteView info,
                    ByteView psk, ByteView pskId);
ContextSecrets secretsOf(const Context& context);
Sender senderWithEphemeralKey(Mode mode, const Suite& suite, const X25519PublicKey& recipientKey,
                              ByteView info, const X25519PrivateKey& ephemeralKey,
                              const X25519PrivateKey* senderKey, ByteView psk, ByteView pskId);
}  // namespace detail

// The key schedule's result and the running sequence number (RFC 9180 section 5.2).
class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();

  // Seals at the current sequence number, then advances it. Returns ciphertext and tag.
  Bytes seal(ByteView plaintext, ByteView aad);
  // Opens at the current sequence number and advances it only when the open succeeds.
  Bytes open(ByteView ciphertext, ByteView aad);
  // The same, writing into a buffer the caller owns (so a large frame can go straight into its
  // wire buffer, or a buffer be reused): `out` is exactly plaintext + 16 bytes for a seal and
  // ciphertext - 16 for an open, and overlaps neither input; another size fails with
  // crypto_error::incorrectParameterSize. A failed open leaves `out` zeroed.
  void sealInto(ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
  void openInto(ByteView ciphertext, ByteView aad, std::span<std::uint8_t> out);
  // An open in steps, for a plaintext that goes to more than one place (a frame's head to one
  // buffer, its body straight to the end of another): see Opening. Fails as open does for a
  // ciphertext shorter than the tag.
  class Opening;
  Opening beginOpen(ByteView ciphertext, ByteView aad);
  // Export(exporter_context, L): a secret of `length` bytes (at most 8160).
  SecureBytes exportSecret(ByteView exporterContext, std::size_t length) const;
  std::uint64_t sequenceNumber() const noexcept { return sequence_; }

 private:
  Context() = default;
  const AeadParameters* aead_ = nullptr;
  Suite suite_;
  std::uint8_t key_[32] = {};
  std::size_t keySize_ = 0;
  std::uint8_t baseNonce_[12] = {};
  std::uint8_t exporterSecret_[32] = {};
  std::uint64_t sequence_ = 0;
  friend Context detail::keySchedule(Mode, const Suite&, ByteView, ByteView, ByteView, ByteView);
  friend detail::ContextSecrets detail::secretsOf(const Context&);
};

class Sender {
 public:
  static Sender base(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info);
  static Sender psk(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info,
                    ByteView psk, ByteView pskId);
  static Sender auth(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info,
                     const X25519PrivateKey& senderKey);
  static Sender authPsk(const Suite& suite, const X25519PublicKey& recipientKey, ByteView info,
                        const X25519PrivateKey& senderKey, ByteView psk, ByteView pskId);

  // enc: the serialised ephemeral public key, 32 bytes.
  const Bytes& encapsulatedKey() const noexcept { return enc_; }
  Bytes seal(ByteView plaintext, ByteView aad) { return context_.seal(plaintext, aad); }
  void sealInto(ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
    context_.sealInto(plaintext, aad, out);
  }
  SecureBytes exportSecret(ByteView exporterContext, std::size_t length) const {
    return context_.exportSecret(exporterContext, length);
  }
  Context& context() noexcept { return context_; }
  const Context& context() const noexcept { return context_; }

 private:
  Sender(Bytes enc, Context context) : enc_(std::move(enc)), context_(std::move(context)) {}
  static Sender setUp(Mode mode, const Suite& suite, const X25519PublicKey& recipientKey,
                      ByteView info, const X25519PrivateKey* ephemeralKey,
                      const X25519PrivateKey* senderKey, ByteView psk, ByteView pskId);
  Bytes enc_;
  Context context_;
  friend Sender detail::senderWithEphemeralKey(Mode, const Suite&, const X25519PublicKey&, ByteView,
                                               const X25519PrivateKey&, const X25519PrivateKey*,
                                               ByteView, ByteView);
};

// The open of one message in steps. next(out) writes the next out.size() bytes of plaintext to
// `out`, in order (more than remain fails with crypto_error::incorrectParameterSize); finish(),
// once all of it has been written, checks the tag and advances the context's sequence number.
// Nothing written may be used before finish() returns: a tag that does not match throws
// authenticationFailure and zeroes every place written, and an opening dropped unfinished
// zeroes them too. The context and the ciphertext must outlive the opening, and no other seal or
// open of the context may come between.
class Context::Opening {
 public:
  Opening(Opening&&) noexcept;
  Opening& operator=(Opening&&) = delete;
  ~Opening();

  void next(std::span<std::uint8_t> out);
  std::size_t remaining() const noexcept;
  void finish();

 private:
  friend class Context;
  struct State;
  explicit Opening(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Recipient {
 public:
  static Recipient base(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                        ByteView encapsulatedKey);
  static Recipient psk(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                       ByteView encapsulatedKey, ByteView psk, ByteView pskId);
  static Recipient auth(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                        ByteView encapsulatedKey, const X25519PublicKey& senderKey);
  static Recipient authPsk(const Suite& suite, const X25519PrivateKey& recipientKey, ByteView info,
                           ByteView encapsulatedKey, const X25519PublicKey& senderKey, ByteView psk,
                           ByteView pskId);

  Bytes open(ByteView ciphertext, ByteView aad) { return context_.open(ciphertext, aad); }
  void openInto(ByteView ciphertext, ByteView aad, std::span<std::uint8_t> out) {
    context_.openInto(ciphertext, aad, out);
  }
  SecureBytes exportSecret(ByteView exporterContext, std::size_t length) const {
    return context_.exportSecret(exporterContext, length);
  }
  Context& context() noexcept { return context_; }
  const Context& context() const noexcept { return context_; }

 private:
  explicit Recipient(Context context) : context_(std::move(context)) {}
  static Recipient setUp(Mode mode, const Suite& suite, const X25519PrivateKey& recipientKey,
                         ByteView info, ByteView encapsulatedKey, const X25519PublicKey* senderKey,
                         ByteView psk, ByteView pskId);
  Context context_;
};

// The RFC's operations one by one, for known-answer tests and the test seam; callers use Sender
// and Recipient.
namespace detail {

struct Encapsulation {
  SecureBytes sharedSecret;
  Bytes enc;
};

// Encap(pkR) and AuthEncap(pkR, skS) with the ephemeral key given (section 4.1).
Encapsulation encap(const X25519PublicKey& recipientKey, const X25519PrivateKey& ephemeralKey);
Encapsulation authEncap(const X25519PublicKey& recipientKey, const X25519PrivateKey& senderKey,
                        const X25519PrivateKey& ephemeralKey);
// Decap(enc, skR) and AuthDecap(enc, skR, pkS).
SecureBytes decap(ByteView enc, const X25519PrivateKey& recipientKey);
SecureBytes authDecap(ByteView enc, const X25519PrivateKey& recipientKey,
                      const X25519PublicKey& senderKey);

// KeySchedule<ROLE>(mode, shared_secret, info, psk, psk_id) (section 5.1).
Context keySchedule(Mode mode, const Suite& suite, ByteView sharedSecret, ByteView info,
                    ByteView psk, ByteView pskId);

struct ContextSecrets {
  SecureBytes key;
  Bytes baseNonce;
  SecureBytes exporterSecret;
};
ContextSecrets secretsOf(const Context& context);

// TEST ONLY: a sender whose ephemeral key is given instead of freshly generated, so that
// known-answer vectors can be reproduced. Reusing an ephemeral key exposes every message sealed
// under it; production code never calls this.
Sender senderWithEphemeralKey(Mode mode, const Suite& suite, const X25519PublicKey& recipientKey,
                              ByteView info, const X25519PrivateKey& ephemeralKey,
                              const X25519PrivateKey* senderKey = nullptr, ByteView psk = {},
                              ByteView pskId = {});

}  // namespace detail
}  // namespace tamrel::crypto::hpke
