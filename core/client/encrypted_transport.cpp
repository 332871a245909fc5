// Construction of the encrypted transport, the connection record it sends with, and the road of
// every request: the gate, the direct transport, the log line.

#include "core/client/encrypted_transport.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "core/client/encrypted_keychain.hpp"
#include "core/client/encryption_error.hpp"
#include "core/model/coding.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/curl_url_session.hpp"
#include "platform/process/process_info.hpp"

namespace tamrel {

EncryptedTransport& EncryptedTransport::shared() {
  // A function-local static is initialised once, thread-safely, and lives until the process ends.
  static EncryptedTransport* instance = new EncryptedTransport();
  return *instance;
}

URLSessionConfiguration EncryptedTransport::sessionConfiguration() {
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = std::chrono::seconds(25);
  configuration.timeoutIntervalForResource = std::chrono::seconds(180);
  configuration.httpMaximumConnectionsPerHost = 8;
  // A redirect answer is the result of the request; its target is never fetched.
  configuration.redirects = RedirectPolicy::never;
  return configuration;
}

std::shared_ptr<URLSession> EncryptedTransport::makeSession() {
  return std::make_shared<CurlURLSession>(EventLoop::context(), sessionConfiguration());
}

EncryptedTransport::EncryptedTransport(std::shared_ptr<URLSession> session,
                                       DirectWorkspaceTransport* direct)
    : session(session ? std::move(session) : makeSession()),
      direct(direct ? direct : &DirectWorkspaceTransport::shared()) {}

std::optional<EncryptedCredentials> EncryptedTransport::storedCredentials() {
  std::optional<std::vector<std::uint8_t>> bytes =
      EncryptedKeychain::load(keychain_item::connection);
  if (!bytes) return std::nullopt;
  return EncryptedCredentials::decodeStored(std::move(*bytes));
}

boost::asio::awaitable<EncryptedCredentials> EncryptedTransport::credentials() {
  // 1. A completion under way is joined; the joiner changes nothing.
  if (pairing) {
    Task<EncryptedCredentials> running = *pairing;
    co_return co_await running.value();
  }

  // 2 and 3. The stored record.
  std::optional<EncryptedCredentials> stored = storedCredentials();
  if (!stored) throw encryptionError("Sign in to Tamrel first.");

  // 4. An invitation not yet completed is completed first, once for every caller.
  if (stored->psk) co_return co_await runPairing(std::move(*stored));

  // 5.
  co_return std::move(*stored);
}

boost::asio::awaitable<EncryptedCredentials> EncryptedTransport::runPairing(
    EncryptedCredentials record) {
  const UUID id = UUID::make();
  Task<EncryptedCredentials> task =
      spawn([this, record = std::move(record)] { return completeInvitation(record); });
  pairingID = id;
  pairing = task;

  std::exception_ptr failure;
  std::optional<EncryptedCredentials> completed;
  // Awaitables are made outside try blocks: GCC 12 destroys temporaries of a co_await
  // expression inside a try block twice.
  auto outcome = task.value();
  try {
    completed = co_await std::move(outcome);
  } catch (...) {
    failure = std::current_exception();
  }
  // A reset or a newer invitation may have replaced the registration meanwhile.
  if (pairingID == id) {
    pairing.reset();
    pairingID.reset();
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*completed);
}

boost::asio::awaitable<EncryptedTransport::Reply> EncryptedTransport::data(URLRequest request) {
  const double start = clock::uptime();
  const std::int64_t gen = generation;
  const bool background = RelayRequestGate::isBackground(request.url);

  auto admitted = requestGate.run(
      background, [this, gen, request = std::move(request)]() -> boost::asio::awaitable<Reply> {
        if (generation != gen) throw CancellationError();
        co_return co_await send(request);
      });
  Reply reply;
  try {
    reply = co_await std::move(admitted);
  } catch (...) {
    logCompletion(false, start);
    throw;
  }
  logCompletion(true, start);
  co_return reply;
}

boost::asio::awaitable<EncryptedTransport::Reply> EncryptedTransport::send(URLRequest request) {
  const std::int64_t gen = generation;
  EncryptedCredentials record = co_await credentials();
  if (generation != gen) throw CancellationError();
  // A reset meanwhile wins over the answer, and over a failure that the reset itself may have
  // caused (the record the request was sent with is gone): work that outlives a reset ends as
  // cancelled. (Made outside the try block: GCC 12 destroys temporaries of a co_await expression
  // inside a try block twice.)
  auto exchange = direct->data(std::move(request), std::move(record));
  std::optional<Reply> reply;
  try {
    reply = co_await std::move(exchange);
  } catch (...) {
    if (generation != gen) throw CancellationError();
    throw;
  }
  if (generation != gen) throw CancellationError();
  co_return std::move(*reply);
}

void EncryptedTransport::logCompletion(bool completed, double start) {
  static const Logger logger("com.velmoran.tamrel", "transport-health");
  const long durationMs = static_cast<long>(std::trunc((clock::uptime() - start) * 1000.0));
  const long thermal = static_cast<long>(process_info::thermalState());
  logger.info("App request completed=" + std::string(completed ? "true" : "false") +
              " duration_ms=" + std::to_string(durationMs) +
              " thermal_state=" + std::to_string(thermal));
}

}  // namespace tamrel
