/*
 * Exposes the direct transport's per-key tables to tests through static accessors, each taking the
 * transport explicitly. Most return a writable reference, so a test can seed or clear a table
 * before a call and inspect it afterwards. The task checks, the activation lookup and the
 * activation count return plain answers instead.
 */
#pragma once
// Tests' view of the direct transport's per-key tables: what privacy changes and the router set
// (epochs, live privacy routing) and what refreshes leave behind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/client/direct_workspace_transport.hpp"

namespace tamrel {

class DirectWorkspaceTransportProbe {
 public:
  // Returns the epoch stored under one key as a writable reference, rather than the whole table.
  static std::int64_t& privacyEpoch(DirectWorkspaceTransport& t, const std::string& key) {
    return t.privacyEpoch[key];
  }
  static std::unordered_set<std::string>& livePrivacy(DirectWorkspaceTransport& t) {
    return t.livePrivacy;
  }
  static std::unordered_map<std::string, double>& refreshAt(DirectWorkspaceTransport& t) {
    return t.refreshAt;
  }
  // True while a task is registered under the key in the authority task table; nothing is started
  // or waited for.
  static bool refreshRunning(DirectWorkspaceTransport& t, const std::string& key) {
    return t.authorityTasks.contains(key);
  }
  static std::unordered_map<std::string, double>& catalogueAttempt(DirectWorkspaceTransport& t) {
    return t.catalogueAttempt;
  }
  static std::unordered_set<std::string>& catalogueComplete(DirectWorkspaceTransport& t) {
    return t.catalogueComplete;
  }
  static std::unordered_set<std::string>& catalogueUnavailable(DirectWorkspaceTransport& t) {
    return t.catalogueUnavailable;
  }
  static std::unordered_map<std::string, std::int64_t>& catalogueRevision(
      DirectWorkspaceTransport& t) {
    return t.catalogueRevision;
  }
  static std::unordered_set<std::string>& privacyPending(DirectWorkspaceTransport& t) {
    return t.privacyPending;
  }
  // The continuations held per key, so a test can count them for one key.
  static std::unordered_map<std::string, std::vector<Continuation<void>>>& privacyWaiters(
      DirectWorkspaceTransport& t) {
    return t.privacyWaiters;
  }
  static bool catalogueRunning(DirectWorkspaceTransport& t, const std::string& key) {
    return t.catalogueTasks.contains(key);
  }

  // Empty-conversation encryption and the merged catalogue.
  static std::optional<Task<void>> activationTask(DirectWorkspaceTransport& t,
                                                  const std::string& key) {
    // Answers from a lookup of the key instead of exposing the activation table itself.
    return t.emptyActivationTasks.find(key);
  }
  // Counts activations across all keys, so a test can check that none are left over.
  static std::size_t activationTasks(DirectWorkspaceTransport& t) {
    return t.emptyActivationTasks.size();
  }
  static std::unordered_set<std::string>& liveScopes(DirectWorkspaceTransport& t) {
    return t.liveScopes;
  }
  static std::unordered_set<std::string>& catalogueNeedsLive(DirectWorkspaceTransport& t) {
    return t.catalogueNeedsLive;
  }
};

}  // namespace tamrel
