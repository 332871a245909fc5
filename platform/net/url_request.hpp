#pragma once
// A URL request (what a URL session sends) and the HTTP response it gets back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_headers.hpp"
#include "platform/net/url.hpp"

namespace tamrel {

using Bytes = std::vector<std::uint8_t>;

struct URLRequest {
  URLRequest() = default;
  explicit URLRequest(URL url) : url(std::move(url)) {}

  std::optional<URL> url;
  std::string httpMethod = "GET";
  HTTPHeaders allHTTPHeaderFields;
  std::optional<Bytes> httpBody;
  // The longest the request may stay without traffic; none leaves the session's request
  // time-out in force.
  std::optional<std::chrono::milliseconds> timeoutInterval;

  void setValue(std::string_view value, std::string_view field) {
    allHTTPHeaderFields.set(field, value);
  }
  void addValue(std::string_view value, std::string_view field) {
    allHTTPHeaderFields.add(field, value);
  }
  std::optional<std::string> value(std::string_view field) const {
    return allHTTPHeaderFields.value(field);
  }
};

struct HTTPResponse {
  URL url;  // where the answer came from (the last URL after followed redirects)
  int statusCode = 0;
  HTTPHeaders allHeaderFields;  // repeated fields merged with ", "

  std::optional<std::string> value(std::string_view field) const {
    return allHeaderFields.value(field);
  }
};

// Whether a session may send a request again by itself when the kept-alive connection it went
// out on ends before any answer: only GET, HEAD and OPTIONS, which change nothing at the server.
// Any other request then fails with networkConnectionLost, since the server may have acted on it.
inline bool mayResendUnanswered(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Checks what a session checks before sending anything: a URL with scheme http or https and a
// host, a method that is an HTTP token, header names that are tokens and header values free of
// CR, LF and NUL. Throws the URL error badURL (unsupportedURL for a missing URL or another
// scheme) naming the offending part.
void validateRequest(const URLRequest& request);

}  // namespace tamrel
