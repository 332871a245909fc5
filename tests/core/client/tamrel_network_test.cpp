// The network switch: which URLs are relayed, which road a request takes, Content-Range reading,
// and the windowed download into a protected file that a failure removes.

#include "core/client/tamrel_network.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/errors/error.hpp"
#include "platform/net/fake_url_session.hpp"

namespace tamrel {
namespace {

// Dereferences the parse result unchecked, so it is used only with texts that parse.
URL url(std::string_view text) {
  return *URL::parse(text);
}

// A URL is relayed only with the exact host text and a path below /api/mobile/v1/, on any scheme
// or port. dashboard is excluded at any depth, while pc and tool-conversations count only with
// something after them, even a bare trailing slash.
TEST(TamrelNetworkTest, RelaysOnlyTheMobileApiOfTheWorkspaceHost) {
  struct Case {
    std::string url;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"https://studio.tamrel.internal/api/mobile/v1/widgets", true},
      {"https://studio.tamrel.internal/api/mobile/v1/contexts/AB12CD/messages?x=1#f", true},
      {"http://studio.tamrel.internal:8443/api/mobile/v1/widgets", true},
      {"https://studio.tamrel.internal/api/mobile/v1/widgets/", true},
      {"https://studio.tamrel.internal/api/mobile/v1/pc/x", true},
      {"https://studio.tamrel.internal/api/mobile/v1/tool-conversations/x", true},
      {"https://studio.tamrel.internal/api/mobile/v1/pc/", true},
      // The decoded path is compared: an encoded "/" becomes a separator.
      {"https://studio.tamrel.internal/api%2Fmobile%2Fv1%2Fwidgets", true},
      {"https://studio.tamrel.internal/api/mobile/v1/dashboard%2Fx", false},
      {"https://studio.tamrel.internal/api/mobile/v1/dashboard/x", false},
      {"https://studio.tamrel.internal/api/mobile/v1/dashboard/", false},
      {"https://studio.tamrel.internal/api/mobile/v1/pc", false},
      {"https://studio.tamrel.internal/api/mobile/v1/tool-conversations", false},
      {"https://studio.tamrel.internal/api/mobile/v1", false},
      {"https://studio.tamrel.internal/api/mobile/v2/widgets", false},
      {"https://studio.tamrel.internal/api/mobile/v1dashboard", false},
      {"https://service.tamrel.test/api/mobile/v1/widgets", false},
      // Hosts are compared exactly as texts.
      {"https://STUDIO.tamrel.internal/api/mobile/v1/widgets", false},
      {"https://studio.tamrel.internal./api/mobile/v1/widgets", false},
      {"/api/mobile/v1/widgets", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TamrelNetwork::isRelayed(url(c.url)), c.relayed) << c.url;
  }
}

TEST(TamrelNetworkTest, ConnectionAddresses) {
  EXPECT_EQ(TamrelConnection::origin().size(), 30u);
  // The base URL is the origin followed by /api/mobile/v1, and any component appended to it is
  // relayed.
  EXPECT_EQ(TamrelConnection::baseURL().absoluteString(),
            std::string(TamrelConnection::origin()) + "/api/mobile/v1");
  EXPECT_TRUE(TamrelNetwork::isRelayed(TamrelConnection::baseURL().appendingPathComponent("x")));
}

// Empty pieces are dropped, so "0--99//50" still reads as 0, 99, 50 and a leading "-1" reads as 1.
// A total of "*", a missing or extra piece, a sign, hex, a stray space, another spelling of the
// unit and a total too large to hold are all refused.
TEST(TamrelNetworkTest, ReadsContentRange) {
  struct Case {
    std::string value;
    std::optional<ContentRange> range;
  };
  const std::vector<Case> cases = {
      {"bytes 0-1048575/6291456", ContentRange{0, 1048575, 6291456}},
      {"bytes 5-5/6", ContentRange{5, 5, 6}},
      {"bytes 0--99//50", ContentRange{0, 99, 50}},  // empty pieces are dropped
      {"bytes 0-99/*", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes 0-99/50/7", std::nullopt},
      {"bytes -1-99/50", ContentRange{1, 99, 50}},
      {"bytes +1-99/50", std::nullopt},
      {"bytes 0x1-99/50", std::nullopt},
      {"bytes 1 -99/50", std::nullopt},
      {"Bytes 0-99/100", std::nullopt},
      {"bytes=0-99/100", std::nullopt},
      {"bytes 0-99/99999999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = TamrelNetwork::parseContentRange(c.value);
    // Presence is asserted first, so the field checks below never dereference an empty range.
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->first, c.range->first) << c.value;
      EXPECT_EQ(got->last, c.range->last) << c.value;
      EXPECT_EQ(got->total, c.range->total) << c.value;
    }
  }
}

// A relay and a shared session, both in-process, installed for the test; downloads land in a
// temporary directory of the test's own.
class NetworkCase : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `pattern` then holds the new directory's name.
    char pattern[] = "/tmp/tamrel-network-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
    // TMPDIR is pointed at that directory so downloads land in it; the previous value, or its
    // absence, is kept for TearDown.
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp = old;
    ::setenv("TMPDIR", directory.c_str(), 1);
    relay = std::make_shared<FakeURLSession>();
    shared = std::make_shared<FakeURLSession>();
    // The lambda holds its own shared_ptr to the relay session, so that session lives as long as
    // `routes`; `shared` is handed over as the second route.
    auto fake = relay;
    routes = std::make_unique<TamrelNetwork::Routes>(
        [fake](URLRequest request) { return fake->data(std::move(request)); }, shared);
  }
  void TearDown() override {
    // Routes go first, so no request can reach the relay after the environment is restored and the
    // directory removed.
    routes.reset();
    if (oldTmp) {
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(directory);
  }

  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      found.push_back(entry.path());
    }
    return found;
  }

  // The relay answers ranged requests from `content`, `window` bytes per answer at most.
  void serveRanges(const Bytes& content) {
    // Reads first and last from the text after "bytes=" (six characters) and clamps last to the
    // final byte. It answers 206 with a Content-Range naming the whole size: with 6291456 bytes,
    // "bytes=5242880-6291455" gives "bytes 5242880-6291455/6291456".
    relay->setHandler([content](const URLRequest& request) {
      std::string range = request.value("Range").value_or("");
      std::uint64_t first = std::stoull(range.substr(6, range.find('-') - 6));
      std::uint64_t last = std::min<std::uint64_t>(std::stoull(range.substr(range.find('-') + 1)),
                                                   content.size() - 1);
      FakeURLSession::Reply reply;
      reply.statusCode = 206;
      reply.body.assign(content.begin() + first, content.begin() + last + 1);
      reply.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                             std::to_string(last) + "/" +
                                             std::to_string(content.size()));
      return reply;
    });
  }

  // A 206 reply carrying the given Content-Range text verbatim, valid or not.
  static FakeURLSession::Reply partial(std::string range, std::string_view body) {
    FakeURLSession::Reply reply = FakeURLSession::Reply::status(206, body);
    reply.headers.set("Content-Range", range);
    return reply;
  }

  std::pair<std::filesystem::path, HTTPResponse> download(std::string_view address) {
    // Drives the loop until the download's task completes, rethrowing its error.
    return runUntilComplete(TamrelNetwork::download(url(address)));
  }

  std::filesystem::path directory;
  std::optional<std::string> oldTmp;
  std::shared_ptr<FakeURLSession> relay;
  std::shared_ptr<FakeURLSession> shared;
  std::unique_ptr<TamrelNetwork::Routes> routes;
};

// Lies under the relayed path, so downloads of it go through the relay in windows.
const std::string fileURL = "https://studio.tamrel.internal/api/mobile/v1/files/f1";

TEST_F(NetworkCase, EachRequestTakesItsRoad) {
  FakeURLSession given;
  // Each session answers with its own body, so the body names the road a request took.
  relay->setHandler([](const URLRequest&) { return FakeURLSession::Reply::status(200, "relay"); });
  given.setHandler([](const URLRequest&) { return FakeURLSession::Reply::status(200, "plain"); });

  auto send = [&](std::optional<URL> target) {
    URLRequest request;
    request.url = std::move(target);
    auto [body, response] = runUntilComplete(TamrelNetwork::data(std::move(request), given));
    return std::string(body.begin(), body.end());
  };
  EXPECT_EQ(send(url("https://studio.tamrel.internal/api/mobile/v1/widgets")), "relay");
  // pc with nothing after it is not relayed, so it goes to the given session.
  EXPECT_EQ(send(url("https://studio.tamrel.internal/api/mobile/v1/pc")), "plain");
  EXPECT_EQ(send(url("https://example.test/api/mobile/v1/widgets")), "plain");
  // Only the widgets request reached the relay, and data() called with a session never touches the
  // shared one.
  EXPECT_EQ(relay->requests().size(), 1u);
  EXPECT_TRUE(shared->requests().empty());

  // A request without a URL goes to the given session, which refuses it unchanged.
  try {
    send(std::nullopt);
    FAIL() << "a request without a URL was sent";
  } catch (const Error& e) {
    EXPECT_TRUE(url_error::is(e, url_error::unsupportedURL)) << e.message();
  }

  // The plain fetch uses the shared session with a 60-second time-out.
  shared->respond(FakeURLSession::Reply::status(200, "shared"));
  runUntilComplete(TamrelNetwork::data(url("https://example.test/x")));
  ASSERT_EQ(shared->requests().size(), 1u);
  EXPECT_EQ(shared->requests()[0].timeoutInterval, std::chrono::seconds(60));
}

TEST_F(NetworkCase, RelayErrorsReachTheCallerUnchanged) {
  // The relay fails with an error of another domain. It must arrive with domain, code and message
  // intact, and the given session must not be tried instead.
  relay->respond(FakeURLSession::Reply::failure(Error("TamrelEncryption", 7, "sealed failure")));
  FakeURLSession given;
  URLRequest request(url(fileURL));
  try {
    runUntilComplete(TamrelNetwork::data(std::move(request), given));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "TamrelEncryption");
    EXPECT_EQ(e.code(), 7);
    EXPECT_EQ(e.message(), "sealed failure");
  }
  EXPECT_TRUE(given.requests().empty());
}

TEST_F(NetworkCase, RelayedDownloadArrivesInWindows) {
  // 6 MiB filled with i*7 modulo 256, so a window written at the wrong offset changes the content.
  Bytes content(6 * 1048576);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  serveRanges(content);

  auto [path, response] = download(fileURL);
  // Six windows of 1048576 bytes: request i asks for bytes i*1048576 through i*1048576 + 1048575,
  // each with the 60-second time-out.
  ASSERT_EQ(relay->requests().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(relay->requests()[i].value("Range"),
              "bytes=" + std::to_string(i * 1048576) + "-" + std::to_string(i * 1048576 + 1048575));
    EXPECT_EQ(relay->requests()[i].timeoutInterval, std::chrono::seconds(60));
  }
  // The response handed back is the last window's.
  EXPECT_EQ(response.value("Content-Range"), "bytes 5242880-6291455/6291456");
  EXPECT_EQ(path.parent_path(), directory);

  std::ifstream in(path, std::ios::binary);
  Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == content);
  struct stat info {};
  // lstat, not stat, so a symbolic link at the path would fail the regular-file check; the
  // permissions must be owner read and write only.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(shared->requests().empty());
}

TEST_F(NetworkCase, SmallAnswersEndTheDownload) {
  // A whole body at once, or a range that covers the total, ends after one request.
  relay->respond(FakeURLSession::Reply::status(200, "whole"));
  // A 200 ends the download at once, and its 5-byte body becomes the file.
  auto [whole, first] = download(fileURL);
  EXPECT_EQ(first.statusCode, 200);
  EXPECT_EQ(std::filesystem::file_size(whole), 5u);

  // This range ends at the last byte of a 4-byte total, so no second request follows.
  relay->respond(partial("bytes 0-3/4", "four"));
  auto [ranged, second] = download(fileURL);
  EXPECT_EQ(std::filesystem::file_size(ranged), 4u);
  EXPECT_EQ(relay->requests().size(), 2u);
  // Each download gets its own file.
  EXPECT_NE(whole, ranged);
}

TEST_F(NetworkCase, BadWindowsFailAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::vector<FakeURLSession::Reply> replies;
  };
  // One full window, used where a first window must succeed before the bad one arrives.
  const std::string window(1048576, 'w');
  // The cases require last below total, and a total no more than the largest (536870913 is above
  // it). The body must be exactly last - first + 1 bytes, starting at the offset asked for, under
  // a well-formed Content-Range, with a non-empty body and status 206. A 200 is allowed only as
  // the first answer. In the last case the third window of a 3000000-byte total should hold 902848
  // bytes but holds 5.
  const std::vector<Case> cases = {
      {"last not below total", {partial("bytes 0-99/50", std::string(100, 'x'))}},
      {"last equal to total", {partial("bytes 0-99/99", std::string(100, 'x'))}},
      {"total above the largest", {partial("bytes 0-99/536870913", std::string(100, 'x'))}},
      {"short body", {partial("bytes 0-99/200", std::string(99, 'x'))}},
      {"not at the offset", {partial("bytes 1-100/200", std::string(100, 'x'))}},
      {"missing range", {FakeURLSession::Reply::status(206, "x")}},
      {"malformed range", {partial("bytes 0-0", "x")}},
      {"empty body", {partial("bytes 0-0/1", "")}},
      {"other status", {FakeURLSession::Reply::status(404, "missing")}},
      {"200 after the first window",
       {partial("bytes 0-1048575/3000000", window), FakeURLSession::Reply::status(200, "x")}},
      {"third window short",
       {partial("bytes 0-1048575/3000000", window),
        partial("bytes 1048576-2097151/3000000", window),
        partial("bytes 2097152-2999999/3000000", "short")}},
  };
  for (const Case& c : cases) {
    // Replies are queued on the relay and consumed in order, one per window request.
    for (const auto& reply : c.replies) relay->respond(reply);
    try {
      download(fileURL);
      ADD_FAILURE() << c.name << ": succeeded";
    } catch (const Error& e) {
      EXPECT_TRUE(url_error::is(e, url_error::badServerResponse)) << c.name << ": " << e.message();
      // Every such failure has the bad-response code, and its user info is empty.
      EXPECT_TRUE(e.userInfo().empty()) << c.name;
    }
    // Whatever part was already written is removed, since the directory must be empty after each
    // case.
    EXPECT_TRUE(files().empty()) << c.name;
  }
}

TEST_F(NetworkCase, TransportFailureInTheThirdWindowRemovesTheFile) {
  const std::string window(1048576, 'w');
  relay->respond(partial("bytes 0-1048575/4000000", window));
  relay->respond(partial("bytes 1048576-2097151/4000000", window));
  // The third window fails in transport after two good ones; the time-out reaches the caller as it
  // is, not as a bad-response error.
  relay->respond(FakeURLSession::Reply::failure(url_error::make(url_error::timedOut, fileURL)));
  try {
    download(fileURL);
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(url_error::is(e, url_error::timedOut));
  }
  EXPECT_EQ(relay->requests().size(), 3u);
  // The two windows already written go with the removed file.
  EXPECT_TRUE(files().empty());
}

TEST_F(NetworkCase, PlainDownloadUsesTheSharedSession) {
  // A URL off the workspace host downloads through the shared session in one request, into the
  // same temporary directory.
  shared->respond(FakeURLSession::Reply::status(200, "plain file"));
  auto [path, response] = download("https://example.test/file");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(std::filesystem::file_size(path), 10u);
  EXPECT_EQ(path.parent_path(), directory);
  EXPECT_TRUE(relay->requests().empty());
}

}  // namespace
}  // namespace tamrel
