#pragma once
// Errors as the platform reports them: a domain, an integer code, a user-readable message and a
// user-info dictionary. `what()` is the message, so an error prints as the user would read it.

#include <exception>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace tamrel {

class Error : public std::exception {
 public:
  // An empty message falls back to the platform's generic text
  // "The operation couldn’t be completed. (<domain> error <code>.)".
  Error(std::string domain, long code, std::string message = {}, boost::json::object userInfo = {});

  const std::string& domain() const noexcept { return domain_; }
  long code() const noexcept { return code_; }
  // The localized description: the message given at construction, or the generic text.
  const std::string& message() const noexcept { return message_; }
  const boost::json::object& userInfo() const noexcept { return userInfo_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool is(std::string_view domain, long code) const noexcept {
    return code_ == code && domain_ == domain;
  }

 private:
  std::string domain_;
  long code_;
  std::string message_;
  boost::json::object userInfo_;
};

// The error of work that was cancelled: a task's cancellation, a continuation resumed after an
// identity change or a transport reset.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancellationError()"; }
};

// The user-info key of an error's user-readable message.
inline constexpr std::string_view localizedDescriptionKey = "NSLocalizedDescriptionKey";

// The generic text of an error that carries no message of its own.
std::string defaultErrorMessage(std::string_view domain, long code);

namespace url_error {

inline constexpr std::string_view domain = "NSURLErrorDomain";
// Key of the failing URL in a URL error's user info.
inline constexpr std::string_view failingURLKey = "NSErrorFailingURLStringKey";

inline constexpr long unknown = -1;
inline constexpr long cancelled = -999;
inline constexpr long badURL = -1000;
inline constexpr long timedOut = -1001;
inline constexpr long unsupportedURL = -1002;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long dnsLookupFailed = -1006;
inline constexpr long httpTooManyRedirects = -1007;
inline constexpr long resourceUnavailable = -1008;
inline constexpr long notConnectedToInternet = -1009;
inline constexpr long redirectToNonExistentLocation = -1010;
inline constexpr long badServerResponse = -1011;
inline constexpr long userCancelledAuthentication = -1012;
inline constexpr long userAuthenticationRequired = -1013;
inline constexpr long zeroByteResource = -1014;
inline constexpr long cannotDecodeRawData = -1015;
inline constexpr long cannotDecodeContentData = -1016;
inline constexpr long cannotParseResponse = -1017;
inline constexpr long dataLengthExceedsMaximum = -1103;
inline constexpr long secureConnectionFailed = -1200;
inline constexpr long serverCertificateUntrusted = -1202;
inline constexpr long cannotCreateFile = -3000;
inline constexpr long cannotWriteToFile = -3003;

// A URL error with the platform's description of the code; the failing URL, when given, goes
// into the user info.
Error make(long code, std::string_view failingURL = {});
// The platform's description of a URL error code ("The request timed out." for timedOut...).
std::string_view describe(long code);

inline bool is(const Error& e, long code) { return e.is(domain, code); }

}  // namespace url_error
}  // namespace tamrel
