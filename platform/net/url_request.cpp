/*
 * Checks a request before a session sends it and turns each refusal into a thrown URL error.
 * validateRequest tests URL, scheme, host, method and headers in that order, so the first failing
 * check decides the error code. refuse builds the platform's URL error for the request's URL and
 * rethrows it with the reason added under NSDebugDescription in its user info.
 */
#include "platform/net/url_request.hpp"

#include "platform/errors/error.hpp"

namespace tamrel {
namespace {

// RFC 9110 token characters.
bool isToken(std::string_view s) {
  // An empty method or header name is not a token, so it is refused too.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isSafeValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end at the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The error keeps the platform's description; what was refused goes into the user info.
[[noreturn]] void refuse(long code, const URLRequest& request, std::string what) {
  // A request without a URL still gets an error, carrying an empty URL text.
  Error base = url_error::make(code, request.url ? request.url->absoluteString() : "");
  boost::json::object info = base.userInfo();
  info["NSDebugDescription"] = what;
  throw Error(base.domain(), base.code(), base.message(), std::move(info));
}

}  // namespace

void validateRequest(const URLRequest& request) {
  if (!request.url) refuse(url_error::unsupportedURL, request, "the request has no URL");
  auto scheme = request.url->scheme();
  if (scheme != "https" && scheme != "http")
    refuse(url_error::unsupportedURL, request, "scheme \"" + scheme + "\" is not http or https");
  if (request.url->percentEncodedHost().empty())
    refuse(url_error::badURL, request, "the URL has no host");
  if (!isToken(request.httpMethod)) refuse(url_error::badURL, request, "invalid HTTP method");
  for (const auto& [name, value] : request.allHTTPHeaderFields.fields()) {
    if (!isToken(name)) refuse(url_error::badURL, request, "invalid header name");
    if (!isSafeValue(value))
      refuse(url_error::badURL, request, "header " + name + " holds CR, LF or NUL");
  }
}

}  // namespace tamrel
