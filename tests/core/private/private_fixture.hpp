/*
 * Base fixture for private-view tests: SetUp builds the direct transport case and then enrolls the
 * device, after which the helpers write views into the service double's store under that device's
 * registration and drive the transport's saved-view and private-response calls. Each call is
 * either run to its result or turned into its failure text by failureOf, and storedRevision reads
 * the privateViewRevisions map from the saved routing state.
 */
#pragma once
// An enrolled device, the service double with its private-view store, and a direct transport
// pointed at it over TLS.

#include <string>
#include <string_view>

#include "core/private/private_views.hpp"
#include "platform/clock/clock.hpp"
#include "testing/service_double/private_view_store.hpp"
#include "tests/core/client/direct_fixture.hpp"

namespace tamrel::testing {

// Failure text the tests expect when a view or chunk is absent from the store.
inline const std::string notYetSynced =
    "TamrelPrivateView:404:This item has not finished syncing to encrypted storage yet.";

class PrivateCase : public DirectCase {
 protected:
  void SetUp() override {
    DirectCase::SetUp();
    // Runs after the base SetUp so every test starts with an enrolled device.
    enroll();
  }

  PrivateViewStore& views() { return service->privateViews(); }
  ServiceDevice registration() const { return device.registration(); }

  // A JSON view at `path` (canonical) holding `body`.
  std::string put(std::string path, std::string body, std::int64_t revision = 1) {
    StoredView view;
    view.path = std::move(path);
    view.body = std::move(body);
    view.revision = revision;
    return views().put(registration(), std::move(view));
  }
  std::string put(StoredView view) { return views().put(registration(), std::move(view)); }

  DirectWorkspaceTransport::SavedItem read(std::string route, bool chunk = false) {
    return run(transport->savedView(std::move(route), device.record, chunk));
  }
  std::string readFailure(std::string route, bool chunk = false) {
    return failureOf(transport->savedView(std::move(route), device.record, chunk));
  }

  DirectWorkspaceTransport::Reply respond(std::string route, HTTPHeaders headers = {}) {
    return run(transport->privateResponse(std::move(route), device.record, std::move(headers)));
  }
  std::string respondFailure(std::string route, HTTPHeaders headers = {}) {
    return failureOf(
        transport->privateResponse(std::move(route), device.record, std::move(headers)));
  }

  // The revision the routing state holds for `address`, as stored (null when none).
  boost::json::value storedRevision(const std::string& address) {
    RoutingState routing = state();
    auto revisions = routing.find("privateViewRevisions");
    // A missing map and a map that is not an object both read as null, the same as a missing
    // address.
    if (revisions == routing.end() || !revisions->value().is_object()) return nullptr;
    auto found = revisions->value().get_object().find(address);
    return found == revisions->value().get_object().end() ? boost::json::value() : found->value();
  }
};

}  // namespace tamrel::testing
