/*
 * Tests Error, whose what() is its message, which is either the given text or one built from
 * domain and code, and whose is() matches both domain and code. The url_error helpers are tested
 * for the numeric codes of the "NSURLErrorDomain" domain, for their wording per code, and for the
 * failing URL that is stored in userInfo only when one is given.
 */
#include "platform/errors/error.hpp"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(ErrorTest, MessageIsWhatAndDefaultsToPlatformText) {
  Error withText("TamrelEncryption", 1, "Invalid encrypted response.");
  EXPECT_STREQ(withText.what(), "Invalid encrypted response.");
  EXPECT_TRUE(withText.is("TamrelEncryption", 1));
  EXPECT_FALSE(withText.is("TamrelEncryption", 2));

  Error bare("TamrelShare", 3);
  EXPECT_EQ(bare.message(), "The operation couldn\u2019t be completed. (TamrelShare error 3.)");
  // what() returns the same text as message().
  EXPECT_STREQ(bare.what(), bare.message().c_str());
}

TEST(ErrorTest, UrlErrorsCarryPlatformCodesAndFailingUrl) {
  struct Case { long code; long expected; };
  // For each named constant, the Error that make() builds must report the listed negative code,
  // and url_error::is must match that code.
  for (auto [code, expected] : {Case{url_error::cancelled, -999}, Case{url_error::badURL, -1000},
                                Case{url_error::timedOut, -1001}, Case{url_error::cannotFindHost, -1003},
                                Case{url_error::cannotConnectToHost, -1004},
                                Case{url_error::networkConnectionLost, -1005},
                                Case{url_error::notConnectedToInternet, -1009},
                                Case{url_error::badServerResponse, -1011},
                                Case{url_error::userAuthenticationRequired, -1013}}) {
    Error e = url_error::make(code, "https://relay.tamrel.test/v1");
    EXPECT_EQ(e.domain(), "NSURLErrorDomain");
    EXPECT_EQ(e.code(), expected);
    EXPECT_TRUE(url_error::is(e, expected));
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.userInfo().at(url_error::failingURLKey).as_string(), "https://relay.tamrel.test/v1");
  }
  // Without a URL, userInfo stays empty instead of holding a failing-URL entry.
  EXPECT_TRUE(url_error::make(url_error::timedOut).userInfo().empty());
}

TEST(ErrorTest, EachUrlErrorCodeHasItsOwnWording) {
  struct Case {
    long code;
    const char* text;
  };
  const Case cases[] = {
      {url_error::cancelled, "cancelled"},
      {url_error::badURL, "bad URL"},
      {url_error::timedOut, "The request timed out."},
      {url_error::unsupportedURL, "unsupported URL"},
      {url_error::cannotFindHost, "A server with the specified hostname could not be found."},
      {url_error::cannotConnectToHost, "Could not connect to the server."},
      {url_error::networkConnectionLost, "The network connection was lost."},
      {url_error::httpTooManyRedirects, "too many HTTP redirects"},
      {url_error::notConnectedToInternet, "The Internet connection appears to be offline."},
      {url_error::redirectToNonExistentLocation, "redirect to non-existent location"},
      {url_error::badServerResponse, "bad server response"},
      {url_error::userAuthenticationRequired, "user authentication required"},
      {url_error::dataLengthExceedsMaximum, "resource exceeds maximum size"},
      {url_error::secureConnectionFailed,
       "An SSL error has occurred and a secure connection to the server cannot be made."},
      {url_error::serverCertificateUntrusted, "The certificate for this server is invalid."},
  };
  // Each message is compared exactly; some codes give full sentences and others short lower-case
  // phrases.
  for (const auto& c : cases) {
    EXPECT_EQ(url_error::make(c.code).message(), c.text) << c.code;
  }
}

}  // namespace
}  // namespace tamrel
