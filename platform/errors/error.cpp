/*
 * Builds errors that carry a domain, a code, a message and extra details. Any error built with an
 * empty message gets a generic text that names its domain and code. url_error::make adds a fixed
 * description for each known code, and the failing URL when one is given.
 */
#include "platform/errors/error.hpp"

namespace tamrel {

std::string defaultErrorMessage(std::string_view domain, long code) {
  // For example, domain "X" with code 5 gives "The operation couldn’t be completed. (X error 5.)".
  std::string text = "The operation couldn\u2019t be completed. (";
  text.append(domain);
  text += " error ";
  text += std::to_string(code);
  text += ".)";
  return text;
}

Error::Error(std::string domain, long code, std::string message, boost::json::object userInfo)
    : domain_(std::move(domain)),
      code_(code),
      message_(std::move(message)),
      userInfo_(std::move(userInfo)) {
  // The default is built from the members, since the parameters have already been moved from.
  if (message_.empty()) message_ = defaultErrorMessage(domain_, code_);
}

namespace url_error {

std::string_view describe(long code) {
  // Several codes share one text, as cannotFindHost and dnsLookupFailed do.
  switch (code) {
    case unknown:
      return "unknown error";
    case cancelled: return "cancelled";
    case badURL:
      return "bad URL";
    case timedOut: return "The request timed out.";
    case unsupportedURL: return "unsupported URL";
    case cannotFindHost: return "A server with the specified hostname could not be found.";
    case cannotConnectToHost: return "Could not connect to the server.";
    case networkConnectionLost: return "The network connection was lost.";
    case dnsLookupFailed: return "A server with the specified hostname could not be found.";
    case httpTooManyRedirects: return "too many HTTP redirects";
    case resourceUnavailable: return "resource unavailable";
    case notConnectedToInternet: return "The Internet connection appears to be offline.";
    case redirectToNonExistentLocation:
      return "redirect to non-existent location";
    case badServerResponse: return "bad server response";
    case userAuthenticationRequired:
      return "user authentication required";
    case zeroByteResource: return "zero byte resource";
    case cannotDecodeRawData: return "cannot decode raw data";
    case cannotDecodeContentData: return "cannot decode content data";
    case cannotParseResponse: return "cannot parse response";
    case dataLengthExceedsMaximum: return "resource exceeds maximum size";
    case secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case cannotCreateFile: return "cannot create file";
    case cannotWriteToFile: return "cannot write to file";
    // An unknown code gets an empty description, so the Error constructor replaces it with the
    // default message.
    default: return {};
  }
}

Error make(long code, std::string_view failingURL) {
  boost::json::object info;
  // With an empty URL, userInfo stays empty and has no failing-URL entry.
  if (!failingURL.empty()) info[failingURLKey] = failingURL;
  return Error(std::string(domain), code, std::string(describe(code)), std::move(info));
}

}  // namespace url_error
}  // namespace tamrel
