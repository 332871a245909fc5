// The request engine with in-process sessions: cache clearing and the generation guard, stale
// reads and their one refresh, the account-scope guard, tokens, the retry of a refused read,
// error mapping, headers, and the cache upkeep (cache rule, catalogue merge, warming, navigation).

#include "core/client/api.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/client/encrypted_keychain.hpp"
#include "core/client/tamrel_network.hpp"
#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/net/fake_url_session.hpp"

namespace tamrel {
namespace {

using Reply = FakeURLSession::Reply;

// Turns a response body into a string for comparison.
std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Options for a request with the given method and an optional JSON body.
RequestOptions method(std::string name, std::optional<boost::json::object> json = std::nullopt) {
  RequestOptions options;
  options.method = std::move(name);
  options.json = std::move(json);
  return options;
}

// Options that set fresh, which the tests below use to fill the preloaded-page cache.
RequestOptions fresh() {
  RequestOptions options;
  options.fresh = true;
  return options;
}

// A keychain of the test's own holding an enrolled connection record, a relay and a plain
// session in-process, a manual clock, and empty caches.
class EngineCase : public ::testing::Test {
 protected:
  // The engine's caches are process-wide statics, so each test resets them on entry and exit to
  // keep tests independent.
  void SetUp() override {
    std::string pattern = "/tmp/tamrel-api-XXXXXX";
    // mkdtemp replaces the trailing X's in place, so pattern holds the created directory's path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    configureKeychain({root / "keychain", {"TEAM.com.example.shared"}});
    enroll("acct-1");
    // The clock in place before the test is kept, so TearDown can restore it.
    clockBefore = clock::install(manual);
    relay = std::make_shared<FakeURLSession>();
    plain = std::make_shared<FakeURLSession>();
    auto fake = relay;
    // Relayed requests reach the relay fake through this route; plain paths go to the plain
    // session handed to the API.
    routes = std::make_unique<TamrelNetwork::Routes>(
        [fake](URLRequest request) { return fake->data(std::move(request)); }, nullptr);
    API::resetCaches();
    api = std::make_unique<API>(plain);
  }
  // Pending tasks are drained before the API and routes are destroyed, then global state is
  // restored in the reverse order of SetUp.
  void TearDown() override {
    EventLoop::runUntilIdle();
    api.reset();
    routes.reset();
    API::resetCaches();
    clock::install(clockBefore);
    configureKeychain({});
    std::filesystem::remove_all(root);
  }

  // Stores a connection record for `account` (none: a record not yet enrolled).
  void enroll(std::optional<std::string> account) {
    // The base record has no account; enrolled and accountID are added only when an account is
    // given.
    boost::json::object record{
        {"version", 1}, {"device", "dev-1"}, {"relay", "https://service.tamrel.test/api/app/relay"},
        {"token", "t"}, {"serverKey", "k"},  {"privateKey", "p"}};
    if (account) {
      record["enrolled"] = true;
      record["accountID"] = *account;
    }
    std::string json = json::write(record);
    // Overwrites the stored record, so tests can switch account, or drop enrolment, mid-test.
    EncryptedKeychain::save(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                            "connection");
  }

  // Runs a fetch to completion on the event loop and returns the body as text.
  std::string get(std::string path, RequestOptions options = {}) {
    return text(runUntilComplete(api->fetch(std::move(path), std::move(options))));
  }

  std::filesystem::path root;
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  std::shared_ptr<Clock> clockBefore;
  std::shared_ptr<FakeURLSession> relay;
  std::shared_ptr<FakeURLSession> plain;
  std::unique_ptr<TamrelNetwork::Routes> routes;
  std::unique_ptr<API> api;
};

TEST_F(EngineCase, CachedReadsAndTheFirstScopeChange) {
  relay->respond(Reply::status(200, R"({"projects":[1]})"));
  EXPECT_EQ(get("projects"), R"({"projects":[1]})");
  EXPECT_EQ(API::caches().generation, 1);  // the scope changed from empty
  EXPECT_EQ(API::caches().scope, "acct-1:dev-1");
  EXPECT_EQ(get("projects"), R"({"projects":[1]})");
  // The second read was answered from the cache, so only one request reached the relay.
  ASSERT_EQ(relay->requests().size(), 1u);
  const URLRequest& sent = relay->requests()[0];
  EXPECT_EQ(sent.url->absoluteString(), "https://studio.tamrel.internal/api/mobile/v1/projects");
  EXPECT_EQ(sent.value("Origin"), "https://studio.tamrel.internal");
  // A read carries no dashboard token; only mutating requests send one, as later tests show.
  EXPECT_EQ(sent.value("X-Dashboard-Token"), std::nullopt);
  EXPECT_EQ(sent.timeoutInterval, std::chrono::seconds(60));
  // The cache key is the path, a "?" and the query, which is empty here.
  EXPECT_TRUE(API::caches().responses.contains("projects?"));

  // With any query item the read is neither answered from nor stored in the cache.
  relay->setHandler([](const URLRequest&) { return Reply::status(200, "[]"); });
  RequestOptions query;
  query.query = {{"page", "2"}};
  get("projects", query);
  get("projects", query);
  // One request before plus one for each of the two query reads: 3.
  EXPECT_EQ(relay->requests().size(), 3u);
  EXPECT_EQ(relay->requests()[1].url->absoluteString(),
            "https://studio.tamrel.internal/api/mobile/v1/projects?page=2");

  // Without an enrolled account nothing goes into the response cache.
  enroll(std::nullopt);
  get("projects");
  get("projects");
  // Two more uncached reads after the record lost its account: 5.
  EXPECT_EQ(relay->requests().size(), 5u);
  EXPECT_TRUE(API::caches().responses.empty());
}

// After the first read settles the scope, each case refills both caches and sends one request.
// Most mutating requests clear everything and raise the generation by 2. Messages and read markers
// of one context drop only that context's preloaded page. Browser, startup-batch, heartbeat and an
// observing timezone post keep both caches.
TEST_F(EngineCase, ClearingTable) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<boost::json::object> json;
    bool responsesKept;
    std::vector<std::string> preloadedLeft;
    int generationGrowth;
  };
  const std::vector<std::string> allPreloaded = {"contexts/AB12CD/messages?",
                                                 "contexts/ZZ99ZZ/messages?"};
  const std::vector<Case> cases = {
      {"POST", "widgets/complete", std::nullopt, false, {}, 2},
      {"get", "projects", std::nullopt, false, {}, 2},  // lower case counts as mutating
      {"POST", "contexts/AB12CD/messages", std::nullopt, true, {"contexts/ZZ99ZZ/messages?"}, 0},
      {"DELETE", "contexts/AB12CD/read", std::nullopt, true, {"contexts/ZZ99ZZ/messages?"}, 0},
      {"POST", "contexts/AB12CD/browser", std::nullopt, true, allPreloaded, 0},
      {"POST", "contexts/AB12CD/rename", std::nullopt, false, {}, 2},
      {"POST", "startup-batch", std::nullopt, true, allPreloaded, 0},
      {"POST", "phone/heartbeat", std::nullopt, true, allPreloaded, 0},
      {"POST", "timezone", boost::json::object{{"action", "observe"}}, true, allPreloaded, 0},
      {"POST", "timezone", boost::json::object{{"action", "set"}}, false, {}, 2},
      {"POST", "timezone", std::nullopt, false, {}, 2},
  };
  relay->setHandler([](const URLRequest&) { return Reply::status(200, "{}"); });
  get("projects");  // settles the scope
  for (const Case& c : cases) {
    API::Caches& caches = API::caches();
    // Refilled on every pass, because the previous case may have cleared it.
    caches.responses["projects?"] = {Bytes{'1'}, clock::now()};
    for (const auto& key : allPreloaded) caches.preloaded[key] = Bytes{'2'};
    // Growth is measured from the generation just before this one request.
    std::int64_t before = caches.generation;
    get(c.path, method(c.method, c.json));
    std::string name = c.method + " " + c.path;
    EXPECT_EQ(caches.responses.contains("projects?"), c.responsesKept) << name;
    std::vector<std::string> left;
    for (const auto& entry : caches.preloaded) left.push_back(entry.first);
    EXPECT_EQ(left, c.preloadedLeft) << name;
    EXPECT_EQ(caches.generation - before, c.generationGrowth) << name;
  }
}

// A read that started before a clearing still returns its body, but the generation changed
// meanwhile, so its answer is not stored.
TEST_F(EngineCase, ReadInFlightDuringAClearingStoresNothing) {
  relay->respond(Reply::status(200, "{}"));
  get("widgets");
  auto held = relay->hold();
  Task<Bytes> read = spawn([this]() { return api->fetch("projects", {}); });
  EventLoop::runUntilIdle();
  ASSERT_TRUE(held->arrived());
  relay->respond(Reply::status(200, "{}"));
  get("widgets/complete", method("POST"));
  held->release(Reply::status(200, "old"));
  EventLoop::runWhile([&] { return !read.isFinished(); });
  EXPECT_EQ(text(read.get()), "old");
  // The clearing emptied the cache, and the late answer "old" was not stored afterwards.
  EXPECT_TRUE(API::caches().responses.empty());
}

// Changing the enrolled account while a read is held makes that read throw CancellationError even
// though the relay answers 200, and nothing is cached.
TEST_F(EngineCase, AccountChangeInFlightCancelsAndStoresNothing) {
  relay->respond(Reply::status(200, "{}"));
  get("widgets");
  auto held = relay->hold();
  Task<Bytes> read = spawn([this]() { return api->fetch("projects", {}); });
  EventLoop::runUntilIdle();
  enroll("acct-2");
  held->release(Reply::status(200, "{}"));
  EventLoop::runWhile([&] { return !read.isFinished(); });
  EXPECT_THROW(read.get(), CancellationError);
  EXPECT_TRUE(API::caches().responses.empty());
}

// An entry 60 seconds old is stale: the cached value is returned at once and a single background
// refresh is started, tracked in refreshing under its cache key.
TEST_F(EngineCase, StaleEntryIsAnsweredAndRefreshedOnce) {
  relay->respond(Reply::status(200, "\"v1\""));
  get("projects");
  manual->setNow(manual->now() + 60);
  auto held = relay->hold();
  EXPECT_EQ(get("projects"), "\"v1\"");
  EXPECT_EQ(get("projects"), "\"v1\"");  // a refresh is under way: no second one
  EventLoop::runUntilIdle();
  ASSERT_TRUE(held->arrived());
  // The first read plus the one refresh; the second stale read started nothing.
  EXPECT_EQ(relay->requests().size(), 2u);
  EXPECT_TRUE(API::caches().refreshing.contains("projects?"));
  held->release(Reply::status(200, "\"v2\""));
  EventLoop::runUntilIdle();
  EXPECT_TRUE(API::caches().refreshing.empty());
  EXPECT_EQ(get("projects"), "\"v2\"");
  EXPECT_EQ(relay->requests().size(), 2u);

  // Within 60 seconds of the refresh nothing more is sent; a failed refresh leaves the entry.
  manual->setNow(manual->now() + 59);
  get("projects");
  EXPECT_EQ(relay->requests().size(), 2u);
  manual->setNow(manual->now() + 1);
  relay->respond(Reply::status(500, ""));
  // The refresh fails with 500, yet the stale read still gets "v2" and the entry stays.
  EXPECT_EQ(get("projects"), "\"v2\"");
  EventLoop::runUntilIdle();
  EXPECT_EQ(relay->requests().size(), 3u);
  // A failed refresh also clears its refreshing mark, so a later stale read can try again.
  EXPECT_TRUE(API::caches().refreshing.empty());
  EXPECT_EQ(get("projects"), "\"v2\"");
}

// A fresh read stores its page as preloaded; the next ordinary read consumes it without a request,
// and the read after that goes to the relay again.
TEST_F(EngineCase, PreloadedPagesServeOneRead) {
  relay->setHandler([](const URLRequest&) { return Reply::status(200, "[1]"); });
  get("contexts/AB12CD/messages", fresh());
  EXPECT_TRUE(API::caches().preloaded.contains("contexts/AB12CD/messages?"));
  get("contexts/AB12CD/messages");
  EXPECT_EQ(relay->requests().size(), 1u);
  get("contexts/AB12CD/messages");
  EXPECT_EQ(relay->requests().size(), 2u);
}

// A refused read loads the session and resends once with the new token: the read, the session and
// the resend make 3 requests.
TEST_F(EngineCase, RefusedRelayedReadLoadsTheSessionAndResendsOnce) {
  relay->respond(Reply::status(403, R"({"error":"expired"})"));
  relay->respond(
      Reply::status(200, R"({"token":"fresh-token","online":true,"maxUploadBytes":1,"name":"n"})"));
  relay->respond(Reply::status(200, "[]"));
  EXPECT_EQ(get("widgets"), "[]");
  EXPECT_EQ(api->token(), "fresh-token");
  ASSERT_EQ(relay->requests().size(), 3u);
  EXPECT_EQ(relay->requests()[1].url->path(), "/api/mobile/v1/session");

  // The resend is not retried again.
  relay->respond(Reply::status(403, "{}"));
  relay->respond(
      Reply::status(200, R"({"token":"t2","online":true,"maxUploadBytes":1,"name":"n"})"));
  relay->respond(Reply::status(403, R"({"error":"still refused"})"));
  try {
    get("widgets");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "Tamrel");
    EXPECT_EQ(e.code(), 403);
    EXPECT_EQ(e.message(), "still refused");
  }
  EXPECT_EQ(relay->requests().size(), 6u);

  // A refused mutating request is not retried, and carries the loaded token.
  relay->respond(Reply::status(403, "{}"));
  EXPECT_THROW(get("widgets/complete", method("POST")), Error);
  EXPECT_EQ(relay->requests().size(), 7u);
  EXPECT_EQ(relay->requests()[6].value("X-Dashboard-Token"), "t2");
}

// Paths that start with "/api/mobile/v1/" go through the plain session. A mutating one first loads
// the session for a token, and if that load fails nothing else is sent.
TEST_F(EngineCase, PlainMutatingRequestsFetchThePrivateTokenFirst) {
  plain->respond(Reply::status(401, ""));
  EXPECT_THROW(get("/api/mobile/v1/pc", method("POST")), Error);
  ASSERT_EQ(plain->requests().size(), 1u);  // nothing sent after the failed fetch
  EXPECT_EQ(plain->requests()[0].url->absoluteString(),
            "https://studio.tamrel.internal/api/mobile/v1/session");

  plain->respond(
      Reply::status(200, R"({"token":"pt","online":false,"maxUploadBytes":0,"name":""})"));
  plain->respond(Reply::status(200, "{}"));
  get("/api/mobile/v1/pc", method("POST"));
  ASSERT_EQ(plain->requests().size(), 3u);
  // The token from the plain session load is sent with the plain request.
  EXPECT_EQ(plain->requests()[2].value("X-Dashboard-Token"), "pt");
  EXPECT_EQ(plain->requests()[2].url->absoluteString(),
            "https://studio.tamrel.internal/api/mobile/v1/pc");
  EXPECT_TRUE(relay->requests().empty());

  // A relayed mutating request of an instance that never loaded a session sends an empty token.
  relay->respond(Reply::status(200, "{}"));
  get("widgets/complete", method("POST"));
  // The plain session's token "pt" does not carry over to relayed requests.
  EXPECT_EQ(relay->requests()[0].value("X-Dashboard-Token"), "");
}

// Raw body bytes win over a JSON body and are sent as an octet stream. The filename travels
// percent-encoded in X-Filename. Without bytes, the JSON is written compactly with a JSON content
// type.
TEST_F(EngineCase, BodiesAndFileNames) {
  relay->setHandler([](const URLRequest&) { return Reply::status(200, "{}"); });
  RequestOptions both = method("POST", boost::json::object{{"a", 1}});
  both.body = Bytes{1, 2, 3};
  both.filename = "my photo?#%.jpg";
  get("contexts/AB12CD/uploads", both);
  const URLRequest& sent = relay->requests().back();
  EXPECT_EQ(sent.value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*sent.httpBody, (Bytes{1, 2, 3}));
  EXPECT_EQ(sent.value("X-Filename"), "my%20photo%3F%23%25.jpg");

  get("contexts/AB12CD/uploads", method("POST", boost::json::object{{"a", 1}}));
  EXPECT_EQ(relay->requests().back().value("Content-Type"), "application/json");
  EXPECT_EQ(text(*relay->requests().back().httpBody), R"({"a":1})");
}

// Letters, digits, "-._~" and "!$&'()*+,;=:@/" are kept. Every other byte, including NUL, control
// characters and each byte of a multi-byte UTF-8 character, becomes "%" and two upper-case hex
// digits.
TEST(APITest, FilenameEncoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a b", "a%20b"},
      {"~!$&'()*+,;=:@/", "~!$&'()*+,;=:@/"},
      {"?#%[]", "%3F%23%25%5B%5D"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\t\n", "%09%0A"},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(API::encodeFilename(name), encoded) << name;
}

// A 404 with the syncing text and the two scope_unavailable codes get fixed messages, whatever the
// status or error text. Otherwise a string "error" is used as is. An empty, non-JSON, non-object
// or non-string error falls back to a generic message that names the status.
TEST(APITest, StatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string verify =
      "Tamrel could not verify access to this workspace. Refresh the page. If it still fails, "
      "sign in again; encrypted work also needs its connected runtime online.";
  const std::vector<Case> cases = {
      {404, R"({"error":"This item has not finished syncing to encrypted storage yet."})",
       "This encrypted item is still syncing. Keep the device that created it online, then "
       "refresh."},
      {403, R"({"error":"nope","code":"standard_scope_unavailable"})", verify},
      {409, R"({"code":"private_scope_unavailable"})", verify},
      {400, R"({"error":"Bad name","code":"other"})", "Bad name"},
      {502, "", "The workspace could not complete this request (502)."},
      {500, "not json", "The workspace could not complete this request (500)."},
      {418, R"(["error"])", "The workspace could not complete this request (418)."},
      {401, R"({"error":5})", "The workspace could not complete this request (401)."},
  };
  for (const Case& c : cases) {
    Error e = API::statusError(c.status, Bytes(c.body.begin(), c.body.end()));
    EXPECT_EQ(e.domain(), "Tamrel") << c.body;
    EXPECT_EQ(e.code(), c.status) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
  }
}

// The context id is the segment after "contexts", with empty segments skipped. A lower-case or
// seven-character id gives "". In a cache key, a query item without a value is written as "name=".
TEST(APITest, MediaContextAndCacheKey) {
  EXPECT_EQ(API::mediaContext("contexts/AB12CD/messages"), "AB12CD");
  EXPECT_EQ(API::mediaContext("/contexts//AB12CD"), "AB12CD");
  EXPECT_EQ(API::mediaContext("contexts/ab12cd/messages"), "");
  EXPECT_EQ(API::mediaContext("contexts/AB12CDE/messages"), "");
  EXPECT_EQ(API::mediaContext("projects/AB12CD"), "");
  EXPECT_EQ(API::cacheKey("projects", {}), "projects?");
  EXPECT_EQ(API::cacheKey("p", {{"a", "1"}, {"b", std::nullopt}}), "p?a=1&b=");
}

// Among these, only the discord connection, auth/devices and a shared project's members without a
// query are cacheable. A bare shared project is cacheable only with exactly one query item,
// metadata=1.
TEST(APITest, CacheRule) {
  struct Case {
    std::string path;
    std::vector<URLQueryItem> query;
    bool cacheable;
  };
  const std::vector<Case> cases = {
      {"connections/discord", {}, true},
      {"connections/discord", {{"x", "1"}}, false},
      {"connections/slack", {}, false},
      {"auth/devices", {}, true},
      {"shared-projects/abc/members", {}, true},
      {"shared-projects/abc/members", {{"metadata", "1"}}, false},
      {"shared-projects/abc", {{"metadata", "1"}}, true},
      {"shared-projects/abc", {{"metadata", "0"}}, false},
      {"shared-projects/abc", {{"metadata", std::nullopt}}, false},
      {"shared-projects/abc", {{"metadata", "1"}, {"x", "1"}}, false},
      {"shared-projects/abc", {}, false},
      {"projects/abc", {{"metadata", "1"}}, false},
      {"widgets", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(API::isCacheable(c.path, c.query), c.cacheable) << API::cacheKey(c.path, c.query);
  }
}

// Adds each catalogue header only when a value is given, so a case can leave either one out.
HTTPResponse catalogueAnswer(std::optional<std::string> marker, std::optional<std::string> ids) {
  HTTPResponse response;
  response.statusCode = 200;
  if (marker) response.allHeaderFields.set("X-Tamrel-Private-Catalogue", *marker);
  if (ids) response.allHeaderFields.set("X-Tamrel-Private-Catalogue-IDs", *ids);
  return response;
}

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Before each case, partialCatalogues holds the path, so the test can see whether the merge clears
// it.
TEST(APICachesTest, CatalogueMerge) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> earlier;  // stored catalogue before the answer
    std::string answer;
    std::optional<std::string> marker;
    std::optional<std::string> ids;
    std::string result;
    bool partialAfter;
  };
  const std::string earlierContexts =
      R"([{"id":"A","privacy":{"mode":"e2ee"}},{"id":"B","privacy":{"mode":"standard"}},)"
      R"({"id":"C","privacy":{"mode":"e2ee"}},{"id":"D","privacy":{"mode":"e2ee"}}])";
  // A partial answer appends earlier e2ee items whose ids are listed and not already present, so B
  // (standard) and the empty id are skipped and C is not duplicated. For projects, the other keys
  // come from the new answer, so "x" is dropped. A list holding a non-object comes back as "[]".
  const std::vector<Case> cases = {
      {"no header: unchanged", "contexts", earlierContexts, "[ {\"id\":\"N\"} ]", std::nullopt, "A",
       "[ {\"id\":\"N\"} ]", false},
      {"other path: untouched", "widgets", std::nullopt, "[ 1 ]", "complete", "A", "[ 1 ]", true},
      {"complete is re-serialised", "contexts", earlierContexts, "[ {\"id\":\"N\"} ]", "complete",
       "A", R"([{"id":"N"}])", false},
      {"partial keeps listed private items", "contexts", earlierContexts,
       R"([{"id":"N"},{"id":"C"}])", "partial", "A,,B,C",
       R"([{"id":"N"},{"id":"C"},)"
       R"({"id":"A","privacy":{"mode":"e2ee"}}])",
       true},
      {"partial without an earlier answer", "contexts", std::nullopt, R"([{"id":"N"}])", "partial",
       "A", R"([{"id":"N"}])", true},
      {"ids are not trimmed", "contexts", earlierContexts, "[]", "partial", " A,D",
       R"([{"id":"D","privacy":{"mode":"e2ee"}}])", true},
      {"projects keep their other entries", "projects",
       R"({"projects":[{"id":"P","privacy":{"mode":"e2ee"}}],"x":1})",
       R"({"projects":[],"more":true})", "partial", "P",
       R"({"projects":[{"id":"P","privacy":{"mode":"e2ee"}}],"more":true})", true},
      {"not json: unchanged", "projects", std::nullopt, "{oops", "complete", std::nullopt, "{oops",
       false},
      {"list of non-objects", "contexts", std::nullopt, "[1,{\"id\":\"x\"}]", "complete",
       std::nullopt, "[]", false},
  };
  for (const Case& c : cases) {
    API::resetCaches();
    API::caches().partialCatalogues.insert(c.path);
    if (c.earlier) API::caches().catalogues[c.path] = bytes(*c.earlier);
    Bytes merged =
        API::mergePrivateCatalogue(bytes(c.answer), c.path, catalogueAnswer(c.marker, c.ids));
    EXPECT_EQ(text(merged), c.result) << c.name;
    // The path leaves the partial set only when a marker is present and the merge does not record
    // it as partial.
    EXPECT_EQ(API::caches().partialCatalogues.contains(c.path), c.partialAfter || !c.marker)
        << c.name;
    // Widgets and the unparsable answer are not stored as catalogues; every other answer with a
    // marker is stored exactly as returned.
    if (c.marker && c.path != "widgets" && c.result != "{oops") {
      EXPECT_EQ(text(API::caches().catalogues[c.path]), c.result) << c.name;
    }
  }
  // Leaves no catalogue state behind for later tests.
  API::resetCaches();
}

TEST_F(EngineCase, MergedCatalogueIsWhatIsCachedAndDecoded) {
  relay->respond([] {
    Reply reply = Reply::status(200, R"({"projects":[{"id":"P"}] , "n": 1})");
    reply.headers.set("X-Tamrel-Private-Catalogue", "complete");
    return reply;
  }());
  // The extra whitespace is gone: the merged, re-serialised text is what the read returns.
  EXPECT_EQ(get("projects"), R"({"projects":[{"id":"P"}],"n":1})");
  // The cached entry holds the same merged text, not the raw body.
  EXPECT_EQ(text(API::caches().responses["projects?"].first), R"({"projects":[{"id":"P"}],"n":1})");
}

// A first sync asks with an empty since, sees a new revision, and then rewarms projects and
// shared-projects, raising the generation by 1. Syncs within 30 seconds send nothing.
TEST_F(EngineCase, NavigationSyncIsThrottledAndANewRevisionRewarms) {
  std::vector<std::string> paths;
  std::string revision = "r1";
  relay->setHandler([&](const URLRequest& request) {
    paths.push_back(API::cacheKey(request.url->path(),
                                  request.url->queryItems().value_or(std::vector<URLQueryItem>{})));
    if (request.url->path().ends_with("/navigation")) {
      return Reply::status(200, "{\"revision\":\"" + revision + "\"}");
    }
    return Reply::status(200, "{}");
  });
  get("projects");
  paths.clear();
  std::int64_t before = API::caches().generation;
  runUntilComplete(api->syncNavigation());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/api/mobile/v1/navigation?since=", "/api/mobile/v1/projects?",
                       "/api/mobile/v1/shared-projects?"}));
  EXPECT_EQ(API::caches().navigationRevision, "r1");
  EXPECT_EQ(API::caches().generation, before + 1);
  EXPECT_FALSE(API::caches().syncingNavigation);

  // Within 30 seconds nothing is sent; after them an unchanged revision keeps the caches.
  manual->setNow(manual->now() + 30);
  runUntilComplete(api->syncNavigation());
  EXPECT_EQ(paths.size(), 3u);
  manual->setNow(manual->now() + 0.5);
  runUntilComplete(api->syncNavigation());
  // At 30.5 seconds one navigation request with since=r1 goes out; r1 is unchanged, so nothing is
  // rewarmed.
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths.back(), "/api/mobile/v1/navigation?since=r1");
  EXPECT_EQ(API::caches().generation, before + 1);
  EXPECT_TRUE(API::caches().responses.contains("projects?"));

  // A failed sync still waits its 30 seconds.
  manual->setNow(manual->now() + 31);
  relay->respond(Reply::status(500, ""));
  runUntilComplete(api->syncNavigation());
  runUntilComplete(api->syncNavigation());
  // The earlier read, 3 for the first sync, 1 for the second and 1 for the failed one: 6. The
  // immediate retry after the failure is throttled.
  EXPECT_EQ(relay->requests().size(), 6u);
  EXPECT_FALSE(API::caches().syncingNavigation);
}

// Warming reports 0 of 2 before it starts and 2 of 2 when both reads finish, returns the paths
// that failed, and clears warmingProjects at the end.
TEST_F(EngineCase, WarmingReportsProgressAndFailedPaths) {
  std::vector<std::string> progress;
  auto report = [&](int done, int total, std::string_view label) {
    progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " +
                       std::string(label));
  };
  relay->setHandler([](const URLRequest& request) {
    if (request.url->path().ends_with("/shared-projects")) return Reply::status(500, "");
    return Reply::status(200, "{}");
  });
  // The first request of the process changes the scope, which would void a warming under way.
  get("widgets");
  auto failed = runUntilComplete(api->preloadProjects(report));
  EXPECT_EQ(failed, (std::vector<std::string>{"shared-projects"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"0/2 Loading projects", "2/2 Loading projects"}));
  EXPECT_FALSE(API::caches().warmingProjects);
  EXPECT_TRUE(API::caches().responses.contains("projects?"));

  // Without an enrolled account: nothing sent, nothing reported.
  progress.clear();
  // Once the record has no account, warming returns an empty list with no request and no report.
  enroll(std::nullopt);
  std::size_t sent = relay->requests().size();
  EXPECT_TRUE(runUntilComplete(api->preloadProjects(report)).empty());
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(relay->requests().size(), sent);
}

// When the generation moves while warming waits on its held read, the call returns no failed
// paths, even though shared-projects answers 500, and makes no report after the first, 0 of 2.
TEST_F(EngineCase, WarmingUnderAClearingReportsNothing) {
  relay->respond(Reply::status(200, "{}"));
  get("widgets");
  auto held = relay->hold();
  relay->setHandler([](const URLRequest&) { return Reply::status(500, ""); });
  int reports = 0;
  Task<std::vector<std::string>> warming = spawn([this, &reports]() {
    return api->preloadProjects([&](int, int, std::string_view) { ++reports; });
  });
  EventLoop::runUntilIdle();
  ASSERT_TRUE(held->arrived());
  EXPECT_TRUE(API::caches().warmingProjects);
  API::caches().generation += 1;
  held->release(Reply::status(200, "{}"));
  EventLoop::runWhile([&] { return !warming.isFinished(); });
  EXPECT_TRUE(warming.get().empty());
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(API::caches().warmingProjects);
}

}  // namespace
}  // namespace tamrel
