#pragma once
// The keychain store of the client core: generic-password items of the service
// built_in::keychainService, in the access group that the deliverable's bundle information names
// under "TamrelKeychainAccessGroup" (when it names one). Each item is replaced whole by a save;
// nothing is kept in memory, and the last writer of any process wins.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/sec_item.hpp"

namespace tamrel {

// The names (account attributes) of every keychain item of the system.
namespace keychain_item {
// JSON of the connection record.
inline constexpr std::string_view connection = "connection";
// The 32 raw bytes of the X25519 private key that owner pairing offers.
inline constexpr std::string_view pendingKey = "pending-key";
// The sealed pair packet of an invitation, by device.
inline constexpr std::string_view pairPacketPrefix = "pair-packet-";
// Never written; deleted by a reset.
inline constexpr std::string_view invitePacket = "invite-packet";
// The widget extension's cached snapshot.
inline constexpr std::string_view widgetSnapshot = "widget-snapshot-v1";
// The routing state, by device and account.
inline constexpr std::string_view routingStatePrefix = "direct-workspace-v1:";

// "pair-packet-" followed by the device identifier.
std::string pairPacket(std::string_view device);
// "direct-workspace-v1:", the device identifier, ":" and the account identifier, or "pending"
// when there is none.
std::string routingState(std::string_view device, const std::optional<std::string>& accountID);
}  // namespace keychain_item

class EncryptedKeychain {
 public:
  EncryptedKeychain() = delete;

  // The query of one item: class generic password, the service, the item name as account, and
  // the bundle's access group when it is a string without an unexpanded build variable ("$(").
  static KeychainAttributes query(std::string_view item);

  // The item's bytes, or none when there is no such item. Any other keychain failure (a locked
  // device included) throws "Unlock this device to access your encryption keys.".
  static std::optional<std::vector<std::uint8_t>> load(std::string_view item);

  // Replaces the item's bytes (accessible after first unlock, this device only), adding the item
  // when it does not exist. "Could not update the device key." when the update is refused,
  // "Could not securely save the device key." when the add is.
  static void save(std::span<const std::uint8_t> data, std::string_view account);
};

}  // namespace tamrel
