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
  EXPECT_STREQ(bare.what(), bare.message().c_str());
}

TEST(ErrorTest, UrlErrorsCarryPlatformCodesAndFailingUrl) {
  struct Case { long code; long expected; };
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
  EXPECT_TRUE(url_error::make(url_error::timedOut).userInfo().empty());
}

}  // namespace
}  // namespace tamrel
