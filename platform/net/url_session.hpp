#pragma once
// The URL session seam: what the client code awaits to send a request. `CurlURLSession` sends
// over the network; `FakeURLSession` answers in-process for unit tests. Code that sends requests
// takes a `URLSession&` (or a shared pointer to one) and works with either.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/net/url_request.hpp"

namespace tamrel {

enum class RedirectPolicy {
  follow,  // follow 3xx answers with a Location (at most 16 hops)
  never,   // return the 3xx answer as the result; its target is never contacted
};

// A host:port that tests send to 127.0.0.1:loopbackPort instead. The request keeps its host name
// (TLS name checking and the Host header use it).
struct ConnectTo {
  std::string host;
  std::uint16_t port = 443;
  std::uint16_t loopbackPort = 0;
};

// Settings of a session, fixed at its construction. Sessions never store cookies and keep no
// response cache.
struct URLSessionConfiguration {
  // Longest time without traffic on a request once it has been handed to a connection; a
  // request's own `timeoutInterval` replaces it.
  std::chrono::milliseconds timeoutIntervalForRequest{std::chrono::seconds(60)};
  // Longest time a request may take in all, waiting for a connection included.
  std::chrono::milliseconds timeoutIntervalForResource{std::chrono::hours(24 * 7)};
  // Requests in flight to one scheme://host:port; further requests wait for a place.
  int httpMaximumConnectionsPerHost = 4;
  RedirectPolicy redirects = RedirectPolicy::follow;
  // Largest answer body accepted; a transfer that exceeds it is aborted at once with the URL
  // error dataLengthExceedsMaximum. None: unbounded.
  std::optional<std::size_t> maximumReplyBytes;

  // Test seams. Certificate and host-name checking stay on whatever is set here.
  std::vector<ConnectTo> connectTo;
  // PEM certificates trusted in addition to the system's roots.
  std::string additionalTrustedCertificatesPEM;
};

class URLSession {
 public:
  virtual ~URLSession() = default;

  // Sends the request and returns the answer body and response, whatever the status. Transport
  // failures throw URL errors (`tamrel::Error` of domain NSURLErrorDomain); cancelling the
  // awaiting task ends the transfer and throws the URL error cancelled.
  virtual boost::asio::awaitable<std::pair<Bytes, HTTPResponse>> data(URLRequest request) = 0;

  // Sends the request and writes the answer body to `destination`, a new file created with mode
  // 0600 (an existing file is an error: cannotCreateFile, and nothing is sent). On failure the
  // file is removed.
  virtual boost::asio::awaitable<HTTPResponse> download(URLRequest request,
                                                        std::filesystem::path destination) = 0;
};

}  // namespace tamrel
