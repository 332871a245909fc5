/*
 * Seals messages to the lab server and opens messages from it, using one AEAD key per direction.
 * Each key is derived by HKDF from the 32-byte secret, with the link id as salt. A message is a
 * big-endian counter followed by the ciphertext and its tag. The counter forms the nonce, and the
 * id plus a direction suffix forms the additional data. Sealing counts sent up from 1 and opening
 * accepts only received + 1. Each constructed cipher records a fingerprint of its (secret, id)
 * pair in a process-wide set that wasKeyed consults.
 */
#include "extensions/tunnel/lab_packet_cipher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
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

// The view aliases the text's bytes, so it is valid only while the text lives.
ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint fingerprintOf(ByteView secret, ByteView identity) {
  const crypto::SecureBytes derived = crypto::hkdf(secret, identity, bytesOf(keyedPairLabel), 32);
  Fingerprint fingerprint;
  // hkdf was asked for 32 bytes, exactly the fingerprint's size.
  std::copy(derived.begin(), derived.end(), fingerprint.begin());
  return fingerprint;
}

// The fingerprints of every pair keyed in this process.
struct KeyedPairs {
  std::mutex mutex;
  std::set<Fingerprint> fingerprints;
};

KeyedPairs& keyedPairs() {
  // The function-local static is built once on first use and shared by every cipher in the
  // process; its set only grows.
  static KeyedPairs pairs;
  return pairs;
}

// Four zero bytes followed by the 8 counter bytes.
std::array<std::uint8_t, crypto::aeadNonceSize> nonceOf(ByteView counter) {
  std::array<std::uint8_t, crypto::aeadNonceSize> nonce{};
  // The first four bytes stay zero from the value-initialization.
  std::copy(counter.begin(), counter.end(), nonce.begin() + 4);
  return nonce;
}

// `aad` becomes the identity followed by the direction's suffix.
void setAdditionalData(std::vector<std::uint8_t>& aad, const std::vector<std::uint8_t>& identity,
                       std::string_view suffix) {
  // assign replaces earlier contents, so the one aad_ buffer can serve sealing and opening in
  // turn.
  aad.assign(identity.begin(), identity.end());
  aad.insert(aad.end(), suffix.begin(), suffix.end());
}

// Keys `context` with `key` unless it already holds exactly that key.
void keep(crypto::ChaChaPolyContext& context, crypto::SecureBytes& keyed,
          const crypto::SecureBytes& key) {
  // Comparing with the stored copy lets repeated seals or opens skip setKey while the key is
  // unchanged.
  if (context.keyed() && keyed == key) return;
  context.setKey(key);
  keyed = key;
}

}  // namespace

LabPacketCipher::LabPacketCipher(std::span<const std::uint8_t> secret, std::string_view id)
    : identity(id.begin(), id.end()) {
  // Checked before any derivation, so a wrongly sized secret records no fingerprint.
  if (secret.size() != secretSize) {
    throw std::invalid_argument("The lab link secret must be 32 bytes.");
  }
  // Input keying material: the secret; salt: the id text; one key per direction.
  outgoing = crypto::hkdf(secret, identity, bytesOf(lab_link_labels::phoneToServerKey), 32);
  incoming = crypto::hkdf(secret, identity, bytesOf(lab_link_labels::serverToPhoneKey), 32);

  const Fingerprint fingerprint = fingerprintOf(secret, identity);
  KeyedPairs& pairs = keyedPairs();
  // The set is shared across threads, so insertion and lookup both take the mutex.
  std::lock_guard lock(pairs.mutex);
  pairs.fingerprints.insert(fingerprint);
}

bool LabPacketCipher::wasKeyed(std::span<const std::uint8_t> secret, std::string_view id) {
  // bytesOf(id) yields the same bytes the constructor stores in identity, so the same pair gives
  // the same fingerprint.
  const Fingerprint fingerprint = fingerprintOf(secret, bytesOf(id));
  KeyedPairs& pairs = keyedPairs();
  std::lock_guard lock(pairs.mutex);
  return pairs.fingerprints.contains(fingerprint);
}

void LabPacketCipher::checkSealable(std::size_t plaintextSize) const {
  // Refusing when sent is at its maximum keeps ++sent in sealInto from wrapping around.
  if (plaintextSize == 0 || plaintextSize > maximumPlaintextSize ||
      sent == std::numeric_limits<std::uint64_t>::max()) {
    throw url_error::make(url_error::dataLengthExceedsMaximum);
  }
}

void LabPacketCipher::sealInto(std::span<std::uint8_t> message, std::size_t plaintextSize) {
  // The counter is used up from here on, even if sealing fails.
  const std::uint64_t counter = ++sent;
  for (std::size_t i = 0; i < counterSize; ++i) {
    // Most significant byte first: counter 258 ends in the bytes 01 02, with all earlier counter
    // bytes zero.
    message[i] = static_cast<std::uint8_t>(counter >> (8 * (counterSize - 1 - i)));
  }
  const auto nonce = nonceOf(ByteView(message).first(counterSize));
  keep(sealing_, sealingKey_, outgoing);
  setAdditionalData(aad_, identity, lab_link_labels::phoneDataSuffix);
  const auto body = message.subspan(counterSize);
  // The plaintext already sits right after the counter. seal reads it there and writes the
  // ciphertext and tag over body, which spans plaintextSize + tagSize bytes.
  sealing_.seal(nonce, body.first(plaintextSize), aad_, body);
}

std::vector<std::uint8_t> LabPacketCipher::seal(std::span<const std::uint8_t> plaintext) {
  checkSealable(plaintext.size());
  std::vector<std::uint8_t> message(counterSize + plaintext.size() + tagSize);
  // The bytes after the plaintext stay zero until the seal writes the tag there.
  std::copy(plaintext.begin(), plaintext.end(), message.begin() + counterSize);
  sealInto(message, plaintext.size());
  return message;
}

void LabPacketCipher::sealInPlace(std::vector<std::uint8_t>& buffer) {
  const std::size_t size = buffer.size();
  checkSealable(size);
  // The buffer grows first to make room; memmove is used because shifting the plaintext right by
  // counterSize makes source and destination overlap.
  buffer.resize(counterSize + size + tagSize);
  std::memmove(buffer.data() + counterSize, buffer.data(), size);
  sealInto(buffer, size);
}

std::uint64_t LabPacketCipher::checkOpenable(std::span<const std::uint8_t> message) const {
  if (message.size() < minimumMessageSize || message.size() > maximumMessageSize ||
      received == std::numeric_limits<std::uint64_t>::max()) {
    // Refusing at received's maximum keeps received + 1 below from wrapping.
    throw url_error::make(url_error::badServerResponse);
  }
  std::uint64_t counter = 0;
  // Reads the counter most significant byte first, the inverse of sealInto.
  for (std::uint8_t byte : message.first(counterSize)) counter = (counter << 8) | byte;
  // No window: only the very next counter opens.
  if (counter != received + 1) throw url_error::make(url_error::badServerResponse);
  return counter;
}

void LabPacketCipher::openInto(std::span<const std::uint8_t> message,
                               std::span<std::uint8_t> plaintext) {
  keep(opening_, openingKey_, incoming);
  setAdditionalData(aad_, identity, lab_link_labels::serverDataSuffix);
  // The span after the counter holds the ciphertext and the tag that open checks.
  opening_.open(nonceOf(message.first(counterSize)), message.subspan(counterSize), aad_, plaintext);
}

std::vector<std::uint8_t> LabPacketCipher::open(std::span<const std::uint8_t> message) {
  const std::uint64_t counter = checkOpenable(message);
  std::vector<std::uint8_t> plaintext(message.size() - counterSize - tagSize);
  openInto(message, plaintext);
  // received is stored only after openInto returns, so the expected counter is unchanged if
  // opening throws.
  received = counter;
  return plaintext;
}

void LabPacketCipher::openInPlace(std::vector<std::uint8_t>& buffer) {
  const std::uint64_t counter = checkOpenable(buffer);
  const std::size_t size = buffer.size() - counterSize - tagSize;
  // The plaintext is written at the ciphertext's own offset. Erasing the counter bytes then moves
  // it to the front, and the resize drops the trailing tag.
  openInto(buffer, std::span(buffer).subspan(counterSize, size));
  buffer.erase(buffer.begin(), buffer.begin() + counterSize);
  buffer.resize(size);
  received = counter;
}

}  // namespace tamrel
