/*
 * Checks, decodes and encodes the connection record. validate() runs its checks in a fixed order
 * (version, relay, device, token, then both keys) and stops at the first failure with one of two
 * messages. The field list ties the JSON keys to the struct for the coding macros. sharedStored
 * keeps one static decoder that returns the record already decoded when the bytes repeat, and
 * decodeStored copies out of it.
 */
#include "core/client/encrypted_credentials.hpp"

#include <algorithm>

#include "core/client/built_in.hpp"
#include "core/client/encryption_error.hpp"
#include "core/client/last_decoded.hpp"
#include "platform/encoding/base64.hpp"

namespace tamrel {

namespace {

// Both the decode and encode macros take this one list, so any field listed here is both read and
// written.
constexpr auto credentialsFields = coding::fields(
    TAMREL_FIELD(EncryptedCredentials, version), TAMREL_FIELD(EncryptedCredentials, device),
    TAMREL_FIELD(EncryptedCredentials, relay), TAMREL_FIELD(EncryptedCredentials, token),
    TAMREL_FIELD(EncryptedCredentials, serverKey), TAMREL_FIELD(EncryptedCredentials, privateKey),
    TAMREL_FIELD(EncryptedCredentials, psk), TAMREL_FIELD(EncryptedCredentials, enrolled),
    TAMREL_FIELD(EncryptedCredentials, accountID));

constexpr std::string_view invalidInvitation = "This invitation is invalid.";
constexpr std::string_view invalidKey = "Invalid encryption key.";

// ^[a-f0-9]{32}$
bool isDeviceIdentifier(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The number of characters of UTF-8 text, counted as Unicode scalar values: every byte that does
// not continue a sequence starts one.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A 32-byte X25519 key in standard Base64: not Base64 is a bad key, another length a bad record.
void checkKey(std::string_view base64) {
  const std::optional<std::vector<std::uint8_t>> key = base64Decode(base64);
  if (!key) throw encryptionError(invalidKey);
  if (key->size() != 32) throw encryptionError(invalidInvitation);
}

}  // namespace

void EncryptedCredentials::validate() const {
  if (version != 1) throw encryptionError(invalidInvitation);
  if (relay != built_in::relayAddress) throw encryptionError(invalidInvitation);
  if (!isDeviceIdentifier(device)) throw encryptionError(invalidInvitation);
  // Counts characters, not bytes: é (0xC3 0xA9) counts once, since 0xA9 & 0xC0 is 0x80, a
  // continuation byte.
  if (characterCount(token) != 43) throw encryptionError(invalidInvitation);
  checkKey(serverKey);
  checkKey(privateKey);
}

TAMREL_CODING_DECODE(EncryptedCredentials, credentialsFields)
TAMREL_CODING_ENCODE(EncryptedCredentials, credentialsFields)

std::shared_ptr<const EncryptedCredentials> EncryptedCredentials::sharedStored(
    std::vector<std::uint8_t> bytes) {
  // One instance for the whole process, kept across calls, so identical bytes get back the record
  // already decoded.
  static LastDecoded<EncryptedCredentials> decoded;
  return decoded(std::move(bytes),
                 [](std::string_view text) { return coding::decode<EncryptedCredentials>(text); });
}

EncryptedCredentials EncryptedCredentials::decodeStored(std::vector<std::uint8_t> bytes) {
  // Copies the shared record out, so the caller may change it without affecting what later calls
  // return.
  return *sharedStored(std::move(bytes));
}

}  // namespace tamrel
