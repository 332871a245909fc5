#pragma once
// A lab server for tests and the demo, on the TLS loopback server kit. It accepts WebSocket
// upgrades of "/lab-packets" that carry the bearer token of a link it issued, runs the server's
// end of the lab packet cipher, answers the phone's hello with its own, and sends every "P"
// packet back with source and destination addresses exchanged (so TCP through the tunnel works
// end to end). Scripted faults replace the normal answer to the hello.
//
// Accepts and upgrades on the loop given at construction; each upgraded connection is then
// served on a thread of its own, with blocking reads and writes. Its observations are read on
// the loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "platform/websocket/web_socket.hpp"
#include "testing/tls_server/test_certificate_authority.hpp"

namespace boost::asio {
class io_context;
}

namespace tamrel {

class LabServerDouble {
 public:
  // What the double does once the phone's hello has arrived. Packets are reflected in the
  // normal mode only.
  enum class Mode {
    normal,            // answer "H", then reflect packets
    noHello,           // answer nothing
    remoteStop,        // answer "H", then "X"
    textFrame,         // answer with a text frame
    counterGap,        // answer "H" under counter 2 instead of 1
    badPacket,         // answer "H", then a packet from the phone's address to the remote one
    closeWithCode,     // close the socket with `closeCode`
    dropWithoutClose,  // end the TCP connection without a close frame
  };

  // The credentials of one link, and the command object that opens it.
  struct Link {
    std::string id;      // 32 lower-case hex digits
    std::string secret;  // Base64 of 32 bytes
    std::string token;   // 64 lower-case hex digits
  };

  // Listens on 127.0.0.1 with a certificate for `host` (a name under the tunnel domain).
  LabServerDouble(boost::asio::io_context& loop, const TestCertificateAuthority& ca, std::string host);
  ~LabServerDouble();
  LabServerDouble(const LabServerDouble&) = delete;
  LabServerDouble& operator=(const LabServerDouble&) = delete;

  // Fresh random credentials that the double will accept.
  Link issueLink();
  // The "server_probe" command for `link`, expiring at `expires` (seconds since 1970).
  boost::json::object command(const Link& link, double expires) const;

  void setMode(Mode mode, std::uint16_t closeCode = 4000);
  // Whether plaintexts() keeps what the phone sent (on by default).
  void recordPlaintexts(bool record);

  std::uint16_t port() const;
  const std::string& host() const;
  std::string url() const;  // "wss://<host>/lab-packets"
  // The test seam that sends the host's port 443 here.
  WebSocketConnectTo connectTo() const;

  // Observations.
  std::size_t upgradesRefused() const;          // wrong path or token
  std::vector<std::string> authorizations() const;  // "Authorization" of every upgrade
  std::vector<std::vector<std::uint8_t>> plaintexts() const;  // what the phone sent, opened
  std::size_t packetsReflected() const;
  // Close codes the phone's sockets closed with (0 when the connection ended without one).
  std::vector<std::uint16_t> closeCodes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
