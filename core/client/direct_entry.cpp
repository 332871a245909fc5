// The entry of every request that the encrypted transport hands over. A privacy change of a
// conversation (a PATCH of its ".../privacy" route) runs alone: a second one for the same
// conversation is refused at once, and when the first ends, whether the router answered or
// failed, the requests the router parked on it are woken in the order they were parked.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "core/routing/routing_state_store.hpp"

namespace tamrel {

namespace {

// The conversation code of "/api/mobile/v1/contexts/<code>/privacy", or nothing for any other
// path.
std::optional<std::string> privacyChangeCode(std::string_view path) {
  constexpr std::string_view head = "/api/mobile/v1/contexts/";
  constexpr std::string_view tail = "/privacy";
  if (path.size() != head.size() + 6 + tail.size() || !path.starts_with(head) ||
      !path.ends_with(tail))
    return std::nullopt;
  std::string_view code = path.substr(head.size(), 6);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return std::string(code);
}

}  // namespace

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::data(
    URLRequest request, EncryptedCredentials keys) {
  std::optional<std::string> change;
  if (request.httpMethod == "PATCH") {
    std::string path = request.url ? request.url->path() : std::string();
    if (std::optional<std::string> code = privacyChangeCode(path)) {
      change = routingStateKey(keys) + ":" + *code;
      if (!privacyPending.insert(*change).second)
        throw encryptionError("A privacy change is already in progress.");
    }
  }
  if (!change) co_return co_await performData(std::move(request), std::move(keys));

  // Made outside the try block: GCC 12 destroys temporaries of a co_await expression inside a
  // try block twice.
  auto routed = performData(std::move(request), std::move(keys));
  std::optional<Reply> reply;
  std::exception_ptr failure;
  try {
    reply = co_await std::move(routed);
  } catch (...) {
    failure = std::current_exception();
  }
  endPrivacyChange(*change);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*reply);
}

void DirectWorkspaceTransport::endPrivacyChange(const std::string& key) {
  privacyPending.erase(key);
  std::vector<Continuation<void>> waiters;
  if (auto found = privacyWaiters.find(key); found != privacyWaiters.end()) {
    waiters = std::move(found->second);
    privacyWaiters.erase(found);
  }
  for (const Continuation<void>& waiter : waiters) waiter.resume();
}

}  // namespace tamrel
