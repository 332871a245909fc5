/*
 * Tests URL parsing and building, and URLRequest header handling. url() parses text and records a
 * test failure if the text is refused. expectReadsAsItsText() parses a built URL's text again and
 * compares every component. This way, builders such as settingQueryItems() and
 * appendingPathComponent() never produce text that reads differently.
 */
#include "platform/net/url.hpp"

#include <gtest/gtest.h>

#include "platform/net/url_request.hpp"

namespace tamrel {
namespace {

URL url(std::string_view text) {
  auto u = URL::parse(text);
  // The failure is non-fatal; an empty URL is returned so the remaining cases still run.
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(URL());
}

// A URL that was built reads exactly as its text parsed anew.
void expectReadsAsItsText(const URL& built) {
  SCOPED_TRACE(built.absoluteString());
  URL parsed = url(built.absoluteString());
  EXPECT_EQ(built.scheme(), parsed.scheme());
  EXPECT_EQ(built.host(), parsed.host());
  EXPECT_EQ(built.port(), parsed.port());
  EXPECT_EQ(built.path(), parsed.path());
  EXPECT_EQ(built.percentEncodedPath(), parsed.percentEncodedPath());
  EXPECT_EQ(built.percentEncodedQuery(), parsed.percentEncodedQuery());
}

TEST(URLTest, ReadsHostPathAndQueryAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> query;
  };
  // absoluteString() returns the text unchanged while path() is percent-decoded
  // ("/a%20b/c%2Fd/%3F" reads "/a b/c/d/?"). The host keeps its case, loses IPv6 brackets and is
  // decoded ("h%2Etest" reads "h.test"). The query is nullopt without "?" but "" after a bare "?".
  const Case cases[] = {
      {"https://Relay.Tamrel.test:8443/api/mobile/v1/widgets?wait=25", "Relay.Tamrel.test",
       "/api/mobile/v1/widgets", "wait=25"},
      {"https://h.test/api/mobile/v1/", "h.test", "/api/mobile/v1/", std::nullopt},
      {"https://h.test/a%20b/c%2Fd/%3F", "h.test", "/a b/c/d/?", std::nullopt},
      {"https://h.test", "h.test", "", std::nullopt},
      {"https://h.test/x?", "h.test", "/x", ""},
      {"https://[::1]:9/x", "::1", "/x", std::nullopt},
      {"https://h%2Etest:/x?", "h.test", "/x", ""},
      {"http://a", "a", "", std::nullopt},
      {"file:///tmp/x", std::nullopt, "/tmp/x", std::nullopt},
      {"/api/mobile/v1/x?y", std::nullopt, "/api/mobile/v1/x", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    URL u = url(c.text);
    EXPECT_EQ(u.absoluteString(), c.text);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.percentEncodedQuery(), c.query);
  }
  // The scheme is lowercased, leading zeros in a port are dropped (":0080" gives 80), and an empty
  // port after ":" gives nullopt.
  EXPECT_EQ(url("HTTPS://h.test:8443/").scheme(), "https");
  EXPECT_EQ(url("https://h.test:8443/").port(), 8443);
  EXPECT_EQ(url("https://h.test/").port(), std::nullopt);
  EXPECT_EQ(url("https://h.test:65535/").port(), 65535);
  EXPECT_EQ(url("https://h.test:0080/").port(), 80);
  EXPECT_EQ(url("https://h.test:/").port(), std::nullopt);
  EXPECT_EQ(url("/relative").scheme(), "");
  EXPECT_EQ(URL().host(), std::nullopt);
  EXPECT_EQ(URL().path(), "");
}

TEST(URLTest, RefusesTextThatIsNoURL) {
  // Refused: a raw space, a bad escape, a space in the scheme, two "#", an unclosed bracket, ports
  // above 65535 (including one past 32 bits), and the two dotted hosts listed.
  for (const char* text :
       {"https://h.test/a b", "https://h.test/%zz", "ht tp://x", "https://h.test/#a#b",
        "https://[::1/x", "https://h:65536/", "https://h:99999/", "https://h:4294967296/",
        "https://1.2.3.4.example/", "https://1.2.3.4%00.example/"}) {
    EXPECT_FALSE(URL::parse(text).has_value()) << text;
  }
}

TEST(URLTest, QueryItemsSplitAtAmpersandAndFirstEqualsKeepingPlus) {
  using Items = std::vector<URLQueryItem>;
  struct Case {
    const char* text;
    std::optional<Items> items;
  };
  // Items are split at "&" and the first "=" before decoding, so "%26" and "%3D" stay inside a
  // value and "+" stays literal. An item without "=" has a nullopt value, and "&&" yields an
  // empty-named item.
  const Case cases[] = {
      {"https://h.test/x", std::nullopt},
      {"https://h.test/x?", Items{}},
      {"https://h.test/x?wait=25&wait=0", Items{{"wait", "25"}, {"wait", "0"}}},
      {"https://h.test/x?a+b=c+d", Items{{"a+b", "c+d"}}},
      {"https://h.test/x?a%20b=c%26d%3De", Items{{"a b", "c&d=e"}}},
      {"https://h.test/x?metadata", Items{{"metadata", std::nullopt}}},
      {"https://h.test/x?k=&=v", Items{{"k", ""}, {"", "v"}}},
      {"https://h.test/x?a=b=c", Items{{"a", "b=c"}}},
      {"https://h.test/x?a&&b",
       Items{{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url(c.text).queryItems(), c.items);
  }
}

TEST(URLTest, SettingQueryItemsRoundTrips) {
  std::vector<URLQueryItem> items = {
      {"since", "rev 1+2&3=4#5?"}, {"flag", std::nullopt}, {"", ""}, {"é", "/:@"}};
  // The old query is replaced and the fragment kept. Space, "+", "&", "=" and "#" are escaped,
  // while "?", "/", ":" and "@" stay. "é" becomes its UTF-8 bytes "%C3%A9", and a nullopt value
  // writes the name without "=".
  URL u = url("https://h.test/api/mobile/v1/navigation?old=1#frag").settingQueryItems(items);
  EXPECT_EQ(u.absoluteString(),
            "https://h.test/api/mobile/v1/navigation"
            "?since=rev%201%2B2%263%3D4%235?&flag&=&%C3%A9=/:@#frag");
  EXPECT_EQ(u.queryItems(), items);
  EXPECT_EQ(URL::parse(u.absoluteString()), u);
  expectReadsAsItsText(u);
  expectReadsAsItsText(url("http://[::1]:8/x").settingQueryItems({{"a", "b"}}));
}

TEST(URLTest, AppendingAPathComponentEscapesWhatCannotStandInAPath) {
  struct Case {
    const char* base;
    const char* component;
    const char* expected;
  };
  // A "/" is inserted only when the base path does not already end with one. In the component,
  // "?", "#", space and "%" are escaped but "/" is kept, so several segments can be appended at
  // once; a query on the base is kept after the new path.
  const Case cases[] = {
      {"https://h.test/api/mobile/v1", "contexts/ABC123/message",
       "https://h.test/api/mobile/v1/contexts/ABC123/message"},
      {"https://h.test/api/mobile/v1/", "widgets", "https://h.test/api/mobile/v1/widgets"},
      {"https://h.test", "session", "https://h.test/session"},
      {"https://h.test/v1", "a?b#c d%e", "https://h.test/v1/a%3Fb%23c%20d%25e"},
      {"https://h.test/v1?q=1", "x", "https://h.test/v1/x?q=1"},
      // An empty component leaves a lone "/" as it is (never "/./").
      {"https://h.test/", "", "https://h.test/"},
      {"https://h.test", "", "https://h.test/"},
      {"https://h.test?q", "", "https://h.test/?q"},
      // Without an authority, a path that would begin with "//" keeps its "/." guard.
      {"mailto:", "/x", "mailto:/.//x"},
  };
  for (const auto& c : cases) {
    URL u = url(c.base).appendingPathComponent(c.component);
    EXPECT_EQ(u.absoluteString(), c.expected);
    expectReadsAsItsText(u);
  }
  // path() decodes, so the escaped characters come back as written.
  EXPECT_EQ(url("https://h.test/v1").appendingPathComponent("a?b#c").path(), "/v1/a?b#c");
}

// setValue() on a name that differs only in case replaces the value but keeps the first spelling
// and position. addValue() joins values with ", ", and remove() also ignores case.
TEST(URLRequestTest, HeadersAreCaseInsensitiveAndReplaceInPlace) {
  URLRequest r(url("https://h.test/"));
  r.setValue("Bearer a", "Authorization");
  r.setValue("application/json", "Content-Type");
  r.setValue("Bearer b", "authorization");
  EXPECT_EQ(r.value("AUTHORIZATION"), "Bearer b");
  ASSERT_EQ(r.allHTTPHeaderFields.size(), 2u);
  EXPECT_EQ(r.allHTTPHeaderFields.fields()[0].first, "Authorization");
  r.addValue("gzip", "Accept-Encoding");
  r.addValue("br", "accept-encoding");
  EXPECT_EQ(r.value("Accept-Encoding"), "gzip, br");
  r.allHTTPHeaderFields.remove("content-TYPE");
  EXPECT_EQ(r.value("Content-Type"), std::nullopt);
}

}  // namespace
}  // namespace tamrel
