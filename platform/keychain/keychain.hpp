#pragma once
// Process-wide configuration of the keychain: where the user's item store lives and which access
// groups this process may use. The host sets it once, before the first keychain call; a test sets
// its own directory (and may set a new configuration between cases, which closes the store).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace tamrel {

struct KeychainConfiguration {
  // The user's keychain directory, shared by every process of the user. Missing components are
  // created with mode 0700; the directory itself is kept at 0700 and its database files at 0600.
  std::filesystem::path directory;
  // Access groups this process may use, in order; an add without a group goes to the first.
  std::vector<std::string> accessGroups;
};

// Sets the configuration. An empty directory leaves the keychain unconfigured: every call then
// answers `errSecNotAvailable`. The store opens on the first call that needs it.
//
// A process must not use a store it opened before a fork in the child; configure (or use) the
// keychain only after forking.
void configureKeychain(KeychainConfiguration configuration);

// Makes the keychain directory as the store does when it first opens (missing components with
// mode 0700; the directory this user's and 0700), so that a host can say why a directory cannot
// be used before any keychain call answers `errSecNotAvailable`. No error when it is ready.
std::error_code makeKeychainDirectory(const std::filesystem::path& directory);

// Locks or unlocks the device for this process (tests): while locked, every keychain call
// answers `errSecInteractionNotAllowed` and touches nothing.
void setKeychainLocked(bool locked);

// Tests: runs `hook` in every add of this process after its checks, just before the item is
// stored (an empty hook removes it), so that another process can act at that moment. A status
// other than errSecSuccess fails the add with that status and stores nothing.
void setKeychainAddHook(std::function<std::int32_t()> hook);

// Tests: runs `hook` in every find of this process that reads the database (not in one answered
// from memory because nothing changed), just after the items were read (an empty hook removes
// it), so that another process can write at that moment.
void setKeychainReadHook(std::function<void()> hook);

}  // namespace tamrel
