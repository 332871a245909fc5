#pragma once
// Interim stand-ins for the keychain store and the connection record's JSON coding, until their
// own files join the core: the same operations, kept minimal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/encrypted_credentials.hpp"
#include "platform/keychain/sec_item.hpp"

namespace tamrel {

class EncryptedKeychain {
 public:
  EncryptedKeychain() = delete;
  static KeychainAttributes query(std::string_view name);
  static std::optional<std::vector<std::uint8_t>> load(std::string_view name);
  static void save(std::span<const std::uint8_t> bytes, std::string_view account);
};

EncryptedCredentials decodeConnectionRecord(std::span<const std::uint8_t> json);
std::string encodeConnectionRecord(const EncryptedCredentials& record);

}  // namespace tamrel
