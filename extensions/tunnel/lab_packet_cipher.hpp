#pragma once
// Seals the phone's messages to the lab server and opens the server's messages. Each direction
// has its own key, derived with HKDF-SHA256 from the link's 32-byte secret (salt: the link id
// text). A sealed message is an 8-byte big-endian counter followed by the ChaCha20-Poly1305
// ciphertext and tag; the nonce is four zero bytes and the counter, and the additional data is
// the link id followed by "/phone" or "/server". Counters start at 1 and rise by exactly one:
// a repeated, skipped or reordered server counter is refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/secure_bytes.hpp"

namespace tamrel {

class LabPacketCipher {
 public:
  static constexpr std::size_t secretSize = 32;
  static constexpr std::size_t counterSize = 8;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t maximumPlaintextSize = 2049;
  static constexpr std::size_t minimumMessageSize = counterSize + 1 + tagSize;                     // 25
  static constexpr std::size_t maximumMessageSize = counterSize + maximumPlaintextSize + tagSize;  // 2,073

  // Derives both keys. `secret` must be exactly 32 bytes (std::invalid_argument otherwise; the
  // lab link checks it first). Records the (secret, id) pair for `wasKeyed`.
  LabPacketCipher(std::span<const std::uint8_t> secret, std::string_view id);

  // A copy would seal its next message under a counter the original uses too (the same nonce
  // under the same key), so a cipher can be moved but not copied.
  LabPacketCipher(const LabPacketCipher&) = delete;
  LabPacketCipher& operator=(const LabPacketCipher&) = delete;
  LabPacketCipher(LabPacketCipher&&) = default;
  LabPacketCipher& operator=(LabPacketCipher&&) = default;

  // The sealed message of one phone-to-server plaintext of 1 to 2,049 bytes. A plaintext of
  // another size, or an exhausted counter, throws the URL error dataLengthExceedsMaximum and
  // uses no counter value; otherwise the next counter is used up even if sealing then fails.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);

  // The plaintext of one server-to-phone message. A message of the wrong size, an exhausted
  // counter or a counter other than `received` + 1 throws the URL error badServerResponse; a
  // message that does not authenticate throws the crypto layer's authenticationFailure. A failed
  // open changes nothing.
  std::vector<std::uint8_t> open(std::span<const std::uint8_t> message);

  // The same two operations on a message held in `buffer`, whose storage they reuse: on success
  // the buffer holds the sealed message, or the plaintext. Same rules, counters and failures;
  // after a failure the buffer's bytes are unspecified. A plaintext buffer with capacity for
  // `sealingRoom` more bytes is sealed without an allocation.
  static constexpr std::size_t sealingRoom = counterSize + tagSize;
  void sealInPlace(std::vector<std::uint8_t>& buffer);
  void openInPlace(std::vector<std::uint8_t>& buffer);

  // True when a cipher of this process has already been created from this secret and id. A link
  // restarts both counters at 1, so keying the same pair twice would reuse nonces under the same
  // keys: the tunnel refuses such a command. Only a one-way fingerprint of each pair is kept.
  static bool wasKeyed(std::span<const std::uint8_t> secret, std::string_view id);

  std::vector<std::uint8_t> identity;  // the link id's UTF-8 bytes
  crypto::SecureBytes outgoing;        // seals phone-to-server messages
  crypto::SecureBytes incoming;        // opens server-to-phone messages
  std::uint64_t sent = 0;              // counter of the last sealed message
  std::uint64_t received = 0;          // counter of the last opened message

 private:
  void checkSealable(std::size_t plaintextSize) const;
  // Seals the plaintext at `message`[8, 8 + plaintextSize) into `message` (counter first).
  void sealInto(std::span<std::uint8_t> message, std::size_t plaintextSize);
  // The counter of `message`, when it may be opened now.
  std::uint64_t checkOpenable(std::span<const std::uint8_t> message) const;
  void openInto(std::span<const std::uint8_t> message, std::span<std::uint8_t> plaintext);

  // The AEAD contexts of the two directions, keyed with the keys above as they were when last
  // used (a changed key field keys its context again), and the additional data's buffer: a
  // message costs no context set-up and no allocation beyond its own bytes.
  crypto::ChaChaPolyContext sealing_;
  crypto::ChaChaPolyContext opening_;
  crypto::SecureBytes sealingKey_;
  crypto::SecureBytes openingKey_;
  std::vector<std::uint8_t> aad_;
};

}  // namespace tamrel
