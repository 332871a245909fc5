#pragma once
// App messages between the host app and the tunnel over a Unix-domain stream socket.
//
// The tunnel listens on a socket file created with mode 0600; on every connection it first
// checks the peer's credentials (SO_PEERCRED): only a process of the same user as the tunnel
// (or of the user given) is served, and a connection from anyone else is closed before a byte
// of it is read. On the phone the operating system guarantees that only the host app reaches
// the provider; here the socket's mode and the peer check do.
//
// Frames on a connection: a message is a 4-byte big-endian length and that many bytes; its reply
// is one byte (0: no data, 1: data), then, with data, a 4-byte big-endian length and the bytes.
// Several messages may follow one another on a connection, each answered in turn.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tamrel {

class AppMessageServer {
 public:
  // Largest message read; a longer one ends its connection unanswered.
  static constexpr std::size_t maximumMessageSize = 1 << 20;

  using Reply = std::function<void(std::optional<std::vector<std::uint8_t>>)>;
  // Called on the event loop for every message; `reply` may be called later, once.
  using Handler = std::function<void(std::vector<std::uint8_t> message, Reply reply)>;

  // Listens at `path` (an old socket file there is replaced). Throws tamrel::Error (domain
  // NSPOSIXErrorDomain, code errno) when the socket cannot be made.
  AppMessageServer(std::filesystem::path path, Handler handler, uid_t allowedUser = ::geteuid());
  // Stops listening, closes every connection and removes the socket file.
  ~AppMessageServer();
  AppMessageServer(const AppMessageServer&) = delete;
  AppMessageServer& operator=(const AppMessageServer&) = delete;

  const std::filesystem::path& path() const noexcept;
  // Connections closed by the peer check so far.
  std::size_t refusedPeers() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Sends one message and waits for its reply (blocking; for the host app's command line and for
// tests on another thread than the loop). Returns the reply data, or nothing for a reply
// without data. Throws tamrel::Error (domain NSPOSIXErrorDomain) when the socket cannot be
// reached, closes without a reply or stays silent for `timeout`.
std::optional<std::vector<std::uint8_t>> sendAppMessage(
    const std::filesystem::path& path, const std::vector<std::uint8_t>& message,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tamrel
