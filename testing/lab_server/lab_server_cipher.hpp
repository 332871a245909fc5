#pragma once
// The lab server's end of the lab packet cipher: it opens what the phone seals (phone-to-server
// key, additional data id + "/phone") and seals towards the phone (server-to-phone key, id +
// "/server"), with the same strict counters. For the lab-server double and tests.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/secure_bytes.hpp"

namespace tamrel {

class LabServerCipher {
 public:
  LabServerCipher(std::span<const std::uint8_t> secret, std::string_view id);

  // Seals a server-to-phone plaintext under the next counter, or under `counter` when given
  // (to make counter faults).
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);
  std::vector<std::uint8_t> sealWithCounter(std::span<const std::uint8_t> plaintext,
                                            std::uint64_t counter) const;
  // Opens a phone-to-server message whose counter is exactly one more than the last; throws
  // tamrel::Error otherwise or when it does not authenticate.
  std::vector<std::uint8_t> open(std::span<const std::uint8_t> message);

  // The same two operations where the message lies. `message` holds 8 bytes for the counter,
  // the plaintext and 16 bytes for the tag: it is sealed under the next counter. Opening leaves
  // the plaintext in the middle of `message` and returns it.
  static constexpr std::size_t counterSize = 8;
  static constexpr std::size_t overhead = counterSize + 16;
  void sealInPlace(std::span<std::uint8_t> message);
  std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> message);

  std::uint64_t sent = 0;
  std::uint64_t received = 0;

 private:
  std::vector<std::uint8_t> identity_;
  crypto::SecureBytes toPhone_;
  crypto::SecureBytes fromPhone_;
  // Keyed once with the two keys above; sealing changes only their nonce.
  mutable crypto::ChaChaPolyContext sealing_;
  crypto::ChaChaPolyContext opening_;
  std::vector<std::uint8_t> toPhoneAAD_;
  std::vector<std::uint8_t> fromPhoneAAD_;
};

}  // namespace tamrel
