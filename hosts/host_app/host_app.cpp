/*
 * Checks a command's name and arguments, runs it as one call on the encrypted transport until it
 * completes on the event loop, and prints the outcome. runHostAppCommand first passes the command
 * through commandMistake, then picks a branch by name. An exception becomes one line on the error
 * stream and status 1. HostTransports::make builds the direct and encrypted transports. Their two
 * session configurations get the same connect-to seams and extra CA, and the encrypted transport
 * borrows the direct one.
 */
#include "hosts/host_app/host_app.hpp"

#include <exception>
#include <string_view>

#include "core/client/built_in.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/command_line/command_line.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/curl_url_session.hpp"

namespace tamrel {

namespace {

// The account falls back to "none", and anything other than an enrolled value of true prints as
// not enrolled.
std::string describe(const EncryptedCredentials& record) {
  return "device " + record.device + " (account " + record.accountID.value_or("none") +
         (record.enrolled == true ? ", enrolled)" : ", not enrolled)");
}

// The length-bounded %.*s means the body needs no terminating zero, though printing still stops at
// its first zero byte.
void printBody(std::FILE* out, const Bytes& body) {
  std::fprintf(out, "%.*s\n", static_cast<int>(body.size()),
               reinterpret_cast<const char*>(body.data()));
}

// One line, after what the outcome printed so far: a message with line breaks in it (a
// service's answer) stays on its line.
void failure(std::FILE* errors, std::string_view prefix, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(errors, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(),
               cli::oneLine(message).c_str());
  std::fflush(errors);
}

}  // namespace

HostTransports HostTransports::make(const std::vector<ConnectTo>& connectTo,
                                    const std::string& caPEM) {
  HostTransports transports;
  URLSessionConfiguration direct = DirectWorkspaceTransport::sessionConfiguration();
  URLSessionConfiguration owner = EncryptedTransport::sessionConfiguration();
  // Both routes get identical seams, so each reaches the same loopback targets with the same extra
  // CA.
  for (URLSessionConfiguration* configuration : {&direct, &owner}) {
    configuration->connectTo = connectTo;
    configuration->additionalTrustedCertificatesPEM = caPEM;
  }
  transports.direct = std::make_unique<DirectWorkspaceTransport>(
      std::make_shared<CurlURLSession>(EventLoop::context(), direct));
  // The encrypted transport keeps a raw pointer to the direct one; being declared after it in the
  // struct, it is destroyed first, so that pointer never dangles.
  transports.encrypted = std::make_unique<EncryptedTransport>(
      std::make_shared<CurlURLSession>(EventLoop::context(), owner), transports.direct.get());
  return transports;
}

std::optional<std::string> commandMistake(const std::vector<std::string>& command) {
  if (command.empty())
    return "a command is missing (pair-owner, accept-invitation, provision, reset, request)";
  const std::string& name = command[0];
  // Counts arguments without the name: {"request", "widgets"} gives 1.
  const std::size_t arguments = command.size() - 1;
  // Each argument is sent as given: an empty one would send a link, label, route or method
  // that names nothing.
  auto takes = [&](std::size_t fewest, std::size_t most, const char* what,
                   std::vector<const char*> needs = {}) -> std::optional<std::string> {
    if (arguments < fewest || arguments > most) return name + " takes " + what;
    // needs[i] is indexed per argument, so each command that takes arguments lists one wording for
    // every argument it allows; request gives "a route" for the first and "a method" for the
    // second.
    for (std::size_t i = 0; i < arguments; ++i)
      if (command[i + 1].empty()) return name + " needs " + needs[i] + ", not \"\"";
    return std::nullopt;
  };
  if (name == "pair-owner" || name == "reset") return takes(0, 0, "no arguments");
  if (name == "accept-invitation")
    return takes(1, 1, "one argument, the invitation link", {"an invitation link"});
  if (name == "provision") return takes(1, 1, "one argument, the device's label", {"a label"});
  if (name == "request")
    return takes(1, 2, "a route and, optionally, a method", {"a route", "a method"});
  return "unknown command \"" + name + "\"";
}

int runHostAppCommand(EncryptedTransport& transport, const std::vector<std::string>& command,
                      std::FILE* out, std::FILE* errors, std::string_view prefix) {
  // A malformed command returns 2 and prints nothing; saying why is left to whoever calls
  // commandMistake.
  if (commandMistake(command)) return 2;
  const std::string& name = command[0];
  try {
    if (name == "pair-owner" && command.size() == 1) {
      EncryptedCredentials record = runUntilComplete(transport.pairOwner());
      std::fprintf(out, "owner paired: %s\n", describe(record).c_str());
      return 0;
    }
    if (name == "accept-invitation" && command.size() == 2) {
      runUntilComplete(transport.acceptInvitation(command[1]));
      // The pairing's result is not printed; the stored record is read back instead, and "?" is
      // shown when none is stored.
      std::optional<EncryptedCredentials> record = transport.storedCredentials();
      std::fprintf(out, "invitation accepted: %s\n", record ? describe(*record).c_str() : "?");
      return 0;
    }
    if (name == "provision" && command.size() == 2) {
      Bytes answer = runUntilComplete(transport.provision(command[1]));
      std::fprintf(out, "provisioned: ");
      printBody(out, answer);
      return 0;
    }
    if (name == "reset" && command.size() == 1) {
      transport.reset();
      std::fprintf(out, "connection reset\n");
      return 0;
    }
    if (name == "request" && (command.size() == 2 || command.size() == 3)) {
      // The route is joined under the built-in base with a slash, so "widgets" becomes the base
      // followed by "/widgets". A URL that does not parse is thrown and reported as a failure with
      // status 1.
      std::optional<URL> url =
          URL::parse(std::string(built_in::workspaceBaseURL) + "/" + command[1]);
      if (!url) throw url_error::make(url_error::badURL);
      URLRequest request(*url);
      if (command.size() == 3) request.httpMethod = command[2];
      // The method is copied before the request is moved into the transport, so it can still be
      // printed afterwards.
      const std::string method = request.httpMethod;
      auto [body, response] = runUntilComplete(transport.data(std::move(request)));
      std::fprintf(out, "%s %s: status %d, ", method.c_str(), command[1].c_str(),
                   response.statusCode);
      printBody(out, body);
      return 0;
    }
  } catch (const CancellationError&) {
    failure(errors, prefix, name + ": cancelled");
    return 1;
  } catch (const std::exception& e) {
    failure(errors, prefix, name + " failed: " + e.what());
    return 1;
  }
  return 2;
}

}  // namespace tamrel
