#pragma once
// The connection record: the device's identity towards the workspace service, stored as JSON in
// the keychain item "connection" and read afresh by every process that needs it.
//
// JSON: one object with keys equal to the field names, through the record coding layer. The six
// required keys must be present and not null ("version" an integer, the others strings); an
// optional key may be missing or null, and is left out when it has no value; unknown keys are
// ignored. coding::decode<EncryptedCredentials>(text) and coding::encode(record) read and write it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"

namespace tamrel {

struct EncryptedCredentials {
  // Format version; a valid record has 1.
  std::int64_t version = 0;
  // Device identifier: 32 lower-case hexadecimal digits.
  std::string device;
  // Relay address; a valid record holds exactly built_in::relayAddress.
  std::string relay;
  // Connection token; 43 characters in a valid record.
  std::string token;
  // The service's X25519 public key, standard Base64 of its 32 raw bytes.
  std::string serverKey;
  // The device's X25519 private key, standard Base64 of its 32 raw bytes.
  std::string privateKey;
  // Pre-shared key of an invitation not yet completed (standard Base64); a record holding it is
  // not usable for requests until the invitation is completed.
  std::optional<std::string> psk;
  // Whether the device has been enrolled in an account; absent in older records.
  std::optional<bool> enrolled;
  // The account the device is enrolled in.
  std::optional<std::string> accountID;

  // Checks a record that arrives from outside (pairing, invitations), in a fixed order, and
  // throws encryptionError "This invitation is invalid." or "Invalid encryption key." at the
  // first failure. `psk`, `enrolled` and `accountID` are not checked.
  void validate() const;

  static EncryptedCredentials decode(const coding::Decoder& decoder, const boost::json::value& json);
  // The record of the bytes stored in "connection", as coding::decode<EncryptedCredentials>
  // reads them (its errors thrown as they come); the same bytes as the last call's give the
  // record decoded then (last_decoded.hpp).
  static EncryptedCredentials decodeStored(std::vector<std::uint8_t> bytes);
  // The same record, shared and unchangeable, for a reader that only looks at it: no copy.
  static std::shared_ptr<const EncryptedCredentials> sharedStored(std::vector<std::uint8_t> bytes);
  boost::json::value encode() const;
  // Field by field, exactly: two records are the same connection only with the same bytes.
  bool operator==(const EncryptedCredentials&) const = default;
};

}  // namespace tamrel
