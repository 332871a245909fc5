// The private half of the three list routes ("contexts", "projects", "shared-projects"): the
// end-to-end encrypted items that the standard route never carries, fetched from the workspace
// and kept in the routing state under "catalogue:" + list, with per-list status tables and the
// in-process notice "tamrel.privateCatalogueStatus" whenever a list's status changes.

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/notifications/notification_center.hpp"

namespace tamrel {

namespace {

constexpr std::string_view statusNotification = "tamrel.privateCatalogueStatus";
}  // namespace

void DirectWorkspaceTransport::postCatalogueStatus(std::string_view scope,
                                                   const EncryptedCredentials& keys, bool pending,
                                                   bool changed) {
  try {
    ensureConnectionUnchanged(keys);
  } catch (...) {
    return;  // a notice about a replaced connection would mislead its readers
  }
  std::string key = routingStateKey(keys) + ":" + std::string(scope);
  auto revision = catalogueRevision.find(key);
  NotificationCenter::defaultCenter().post(
      statusNotification,
      boost::json::object{{"path", scope},
                          {"unavailable", catalogueUnavailable.contains(key)},
                          {"pending", pending},
                          {"changed", changed},
                          {"revision", revision == catalogueRevision.end() ? 0 : revision->second},
                          {"owner", keys.accountID.value_or("")},
                          {"device", keys.device}});
}

}  // namespace tamrel
