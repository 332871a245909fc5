// The direct transport's entry for the encrypted transport's requests.
//
// PROVISIONAL: until the request router is in place, this entry takes the router's two plain
// roads only: "auth/" routes go to the account-auth endpoint, and every other route, for an
// enrolled device, goes over the private RPC. The router replaces the body of data() as a whole
// (privacy admission, local answers, the standard route, private views, the follow-ups).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/direct_workspace_transport.hpp"
#include "core/client/encryption_error.hpp"
#include "platform/errors/error.hpp"

namespace tamrel {

boost::asio::awaitable<DirectWorkspaceTransport::Reply> DirectWorkspaceTransport::data(
    URLRequest request, EncryptedCredentials keys) {
  // The route: the path under the API prefix, with the query as written.
  if (!request.url) throw url_error::make(url_error::badURL);
  std::string path = request.url->path();
  if (!path.starts_with(prefix)) throw url_error::make(url_error::badURL);
  std::string route = path.substr(prefix.size());
  if (std::optional<std::string> query = request.url->percentEncodedQuery()) route += "?" + *query;

  std::string method = request.httpMethod.empty() ? "GET" : request.httpMethod;
  Bytes body = request.httpBody.value_or(Bytes());

  // Only these request headers travel on, under these spellings.
  static constexpr std::array<std::string_view, 5> forwarded = {
      "Content-Type", "X-Filename", "Range", "Accept", "X-Design-Revision"};
  HTTPHeaders headers;
  for (std::string_view name : forwarded)
    if (std::optional<std::string> value = request.value(name)) headers.set(name, *value);

  if (route.starts_with("auth/"))
    co_return co_await accountAuthRequest(route.substr(5), std::move(method), std::move(body),
                                          std::move(keys));

  if (keys.enrolled != true || !keys.accountID) throw encryptionError("Finish signing in first.");
  co_await ensureEnrollment(keys);
  co_return co_await rpcRequest(std::string(prefix) + route, std::move(method), std::move(body),
                                std::move(headers), std::move(keys), 90, false);
}

}  // namespace tamrel
