// The three list answers ("contexts", "projects", "shared-projects"): the standard half fetched
// over the standard route, joined with the private half that the catalogue refresh keeps.

#include "core/client/direct_workspace_transport.hpp"

namespace tamrel {

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::mergedCatalogue(
    std::string route, EncryptedCredentials keys, boost::json::object routes) {
  (void)route;
  (void)keys;
  (void)routes;
  co_return Reply();
}

boost::json::array DirectWorkspaceTransport::standardCatalogueItems(
    const boost::json::array& items, std::string_view scope, const boost::json::object& routes) {
  (void)items;
  (void)scope;
  (void)routes;
  return {};
}

std::vector<std::string> DirectWorkspaceTransport::privateCatalogueIDs(
    std::string_view scope, const boost::json::object& routes) {
  (void)scope;
  (void)routes;
  return {};
}

boost::json::array DirectWorkspaceTransport::currentPrivateInvitations(
    const boost::json::array& invitations, double now) {
  (void)invitations;
  (void)now;
  return {};
}

boost::json::array DirectWorkspaceTransport::standardInvitations(
    const boost::json::array& invitations, const std::unordered_set<std::string>& excluding) {
  (void)invitations;
  (void)excluding;
  return {};
}

}  // namespace tamrel
