#include "extensions/tunnel/lab_packet_cipher.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "extensions/tunnel/lab_link_labels.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

using crypto::ByteView;

// HKDF info of the fingerprint kept for each keyed (secret, id) pair. The fingerprint is a third
// output of the same HKDF, independent of both traffic keys.
constexpr std::string_view keyedPairLabel = "tamrel-lab-packets-v1/keyed-pair";

ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint fingerprintOf(ByteView secret, ByteView identity) {
  const crypto::SecureBytes derived = crypto::hkdf(secret, identity, bytesOf(keyedPairLabel), 32);
  Fingerprint fingerprint;
  std::copy(derived.begin(), derived.end(), fingerprint.begin());
  return fingerprint;
}

// The fingerprints of every pair keyed in this process.
struct KeyedPairs {
  std::mutex mutex;
  std::set<Fingerprint> fingerprints;
};

KeyedPairs& keyedPairs() {
  static KeyedPairs pairs;
  return pairs;
}

// Four zero bytes followed by the 8 counter bytes.
std::array<std::uint8_t, crypto::aeadNonceSize> nonceOf(ByteView counter) {
  std::array<std::uint8_t, crypto::aeadNonceSize> nonce{};
  std::copy(counter.begin(), counter.end(), nonce.begin() + 4);
  return nonce;
}

std::vector<std::uint8_t> additionalData(const std::vector<std::uint8_t>& identity,
                                         std::string_view suffix) {
  std::vector<std::uint8_t> aad;
  aad.reserve(identity.size() + suffix.size());
  aad.insert(aad.end(), identity.begin(), identity.end());
  aad.insert(aad.end(), suffix.begin(), suffix.end());
  return aad;
}

}  // namespace

LabPacketCipher::LabPacketCipher(std::span<const std::uint8_t> secret, std::string_view id)
    : identity(id.begin(), id.end()) {
  if (secret.size() != secretSize) {
    throw std::invalid_argument("The lab link secret must be 32 bytes.");
  }
  // Input keying material: the secret; salt: the id text; one key per direction.
  outgoing = crypto::hkdf(secret, identity, bytesOf(lab_link_labels::phoneToServerKey), 32);
  incoming = crypto::hkdf(secret, identity, bytesOf(lab_link_labels::serverToPhoneKey), 32);

  const Fingerprint fingerprint = fingerprintOf(secret, identity);
  KeyedPairs& pairs = keyedPairs();
  std::lock_guard lock(pairs.mutex);
  pairs.fingerprints.insert(fingerprint);
}

bool LabPacketCipher::wasKeyed(std::span<const std::uint8_t> secret, std::string_view id) {
  const Fingerprint fingerprint = fingerprintOf(secret, bytesOf(id));
  KeyedPairs& pairs = keyedPairs();
  std::lock_guard lock(pairs.mutex);
  return pairs.fingerprints.contains(fingerprint);
}

std::vector<std::uint8_t> LabPacketCipher::seal(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty() || plaintext.size() > maximumPlaintextSize ||
      sent == std::numeric_limits<std::uint64_t>::max()) {
    throw url_error::make(url_error::dataLengthExceedsMaximum);
  }
  // The counter is used up from here on, even if sealing fails.
  const std::uint64_t counter = ++sent;

  std::vector<std::uint8_t> message;
  message.reserve(counterSize + plaintext.size() + tagSize);
  message.resize(counterSize);
  for (std::size_t i = 0; i < counterSize; ++i) {
    message[i] = static_cast<std::uint8_t>(counter >> (8 * (counterSize - 1 - i)));
  }
  const auto nonce = nonceOf(ByteView(message).first(counterSize));
  const crypto::Bytes sealed = crypto::chachaPolySeal(
      outgoing, nonce, plaintext, additionalData(identity, lab_link_labels::phoneDataSuffix));
  message.insert(message.end(), sealed.begin(), sealed.end());
  return message;
}

std::vector<std::uint8_t> LabPacketCipher::open(std::span<const std::uint8_t> message) {
  if (message.size() < minimumMessageSize || message.size() > maximumMessageSize ||
      received == std::numeric_limits<std::uint64_t>::max()) {
    throw url_error::make(url_error::badServerResponse);
  }
  const ByteView counterBytes = message.first(counterSize);
  std::uint64_t counter = 0;
  for (std::uint8_t byte : counterBytes) counter = (counter << 8) | byte;
  // No window: only the very next counter opens.
  if (counter != received + 1) throw url_error::make(url_error::badServerResponse);

  std::vector<std::uint8_t> plaintext =
      crypto::chachaPolyOpen(incoming, nonceOf(counterBytes), message.subspan(counterSize),
                             additionalData(identity, lab_link_labels::serverDataSuffix));
  received = counter;
  return plaintext;
}

}  // namespace tamrel
