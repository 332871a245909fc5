/*
 * Holds the lab server's half of the lab packet cipher: HKDF turns the shared secret, salted with
 * the id, into one key per direction, and each key gets a fixed additional-data string (id plus
 * suffix). A message is an 8-byte big-endian counter, the ciphertext, then a 16-byte tag. The
 * nonce is four zero bytes followed by that counter. `sent` and `received` make counters strict:
 * each seal takes the next number, and each open accepts only the next one.
 */
#include "testing/lab_server/lab_server_cipher.hpp"

#include <algorithm>
#include <array>

#include "extensions/tunnel/lab_link_labels.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

crypto::ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Additional data is the identity bytes followed directly by the suffix, with no separator.
std::vector<std::uint8_t> aad(const std::vector<std::uint8_t>& identity, std::string_view suffix) {
  std::vector<std::uint8_t> out(identity);
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

std::array<std::uint8_t, 12> nonceOf(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  // Big-endian counter in nonce bytes 4..11; counter 1 gives eleven zero bytes and a final 1.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

}  // namespace

LabServerCipher::LabServerCipher(std::span<const std::uint8_t> secret, std::string_view id)
    : identity_(id.begin(), id.end()),
      toPhone_(crypto::hkdf(secret, identity_, bytesOf(lab_link_labels::serverToPhoneKey), 32)),
      fromPhone_(crypto::hkdf(secret, identity_, bytesOf(lab_link_labels::phoneToServerKey), 32)),
      toPhoneAAD_(aad(identity_, lab_link_labels::serverDataSuffix)),
      fromPhoneAAD_(aad(identity_, lab_link_labels::phoneDataSuffix)) {
  sealing_.setKey(toPhone_);
  opening_.setKey(fromPhone_);
}

std::vector<std::uint8_t> LabServerCipher::seal(std::span<const std::uint8_t> plaintext) {
  // Pre-increment, so the first sealed message carries counter 1.
  return sealWithCounter(plaintext, ++sent);
}

std::vector<std::uint8_t> LabServerCipher::sealWithCounter(std::span<const std::uint8_t> plaintext,
                                                           std::uint64_t counter) const {
  const auto nonce = nonceOf(counter);
  // The message is sized once and filled: counter, then the sealed bytes.
  std::vector<std::uint8_t> message(8 + plaintext.size() + 16);
  // Only the nonce's counter bytes travel; the receiver rebuilds the four zero bytes itself.
  std::copy(nonce.begin() + 4, nonce.end(), message.begin());
  sealing_.seal(nonce, plaintext, toPhoneAAD_, std::span(message).subspan(8));
  return message;
}

std::vector<std::uint8_t> LabServerCipher::open(std::span<const std::uint8_t> message) {
  // Opened in a copy, so the caller's message stays untouched.
  std::vector<std::uint8_t> copy(message.begin(), message.end());
  const auto plaintext = openInPlace(copy);
  return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
}

void LabServerCipher::sealInPlace(std::span<std::uint8_t> message) {
  const std::uint64_t counter = ++sent;
  const auto nonce = nonceOf(counter);
  std::copy(nonce.begin() + 4, nonce.end(), message.begin());
  const auto body = message.subspan(counterSize);
  // Body is the plaintext followed by 16 tag bytes; the seal overwrites it with ciphertext and
  // tag.
  sealing_.seal(nonce, body.first(body.size() - 16), toPhoneAAD_, body);
}

std::span<std::uint8_t> LabServerCipher::openInPlace(std::span<std::uint8_t> message) {
  // 25 is the 24-byte overhead plus at least one plaintext byte; 2073 allows up to 2049.
  if (message.size() < 25 || message.size() > 2073) {
    throw url_error::make(url_error::badServerResponse);
  }
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = counter << 8 | message[i];
  if (counter != received + 1) throw url_error::make(url_error::badServerResponse);
  const auto plaintext = message.subspan(counterSize, message.size() - overhead);
  opening_.open(nonceOf(counter), message.subspan(counterSize), fromPhoneAAD_, plaintext);
  // Advanced only once opening has returned, so a failed message leaves the expected counter
  // unchanged.
  received = counter;
  return plaintext;
}

}  // namespace tamrel
