// Private responses: saved files, JSON adjustment, ranges and fallbacks, against the service
// double over TLS.

#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/encoding/hex.hpp"
#include "tests/core/private/private_fixture.hpp"

namespace tamrel::testing {
namespace {

namespace asio = boost::asio;

// Default manifest digest of 64 lowercase characters; the manifest checks refuse an upper-case
// first character or a 63-character form of it.
const std::string sha = std::string(64, 'a');

class PrivateResponseTest : public PrivateCase {
 protected:
  // A manifest of `size` bytes with `count` well-formed chunk entries (default: as many as needed).
  boost::json::object manifest(std::int64_t size, std::string digest = sha,
                               std::optional<std::size_t> count = {}) {
    // The chunk count is size divided by 4,194,304, rounded up: 4,194,305 gives (4,194,305 +
    // 4,194,303) / 4,194,304 = 2, and size 0 gives none. Passing count overrides this to build
    // manifests with the wrong number of chunks.
    std::size_t n = count.value_or(static_cast<std::size_t>((size + 4'194'303) / 4'194'304));
    boost::json::array chunks;
    for (std::size_t i = 0; i < n; ++i) {
      std::string path = "chunk/" + digest + "/" + std::to_string(i);
      chunks.push_back(
          boost::json::object{{"path", path}, {"id", views().address(registration(), path)}});
    }
    return boost::json::object{{"size", size}, {"sha256", digest}, {"chunks", std::move(chunks)}};
  }
  void putManifest(const std::string& path, const boost::json::object& object) {
    StoredView view;
    view.path = path;
    view.body = json::write(object);
    // The X-Tamrel-View-Chunks header marks the body as a manifest rather than the file itself.
    view.headers = {{"Content-Type", "application/pdf"}, {"X-Tamrel-View-Chunks", "1"}};
    put(view);
  }
  void putChunk(const std::string& digest, std::size_t index, std::string bytes) {
    StoredView chunk;
    chunk.path = "chunk/" + digest + "/" + std::to_string(index);
    chunk.body = std::move(bytes);
    chunk.headers = {};
    put(chunk);
  }
};

TEST_F(PrivateResponseTest, SavedFileIsReassembledAndVerified) {
  // 4,194,305 bytes: two chunks, the second of one byte.
  std::vector<std::uint8_t> file(4'194'305);
  // The byte pattern mixes i and i / 4096, so the two chunks differ and any misplaced byte would
  // change the body.
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  StoredView view;
  view.path = "files/report.pdf";
  view.headers = {{"Content-Type", "application/pdf"}, {"X-Trace", "kept"}};
  view.syncedAt = 1'734'180'000.25;
  boost::json::object stored = views().putFile(registration(), view, file);
  ASSERT_EQ(stored.at("chunks").as_array().size(), 2u);

  auto [body, response] = respond("files/report.pdf");
  EXPECT_EQ(body, file);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.url.absoluteString(),
            "https://service.tamrel.test/api/mobile/v1/files/report.pdf");
  EXPECT_EQ(response.value("Content-Type"), "application/pdf");
  EXPECT_EQ(response.value("X-Trace"), "kept");
  // The manifest marker is not passed on; the answer carries X-Tamrel-View instead, and other
  // stored headers such as X-Trace are kept.
  EXPECT_EQ(response.value("X-Tamrel-View-Chunks"), std::nullopt);
  EXPECT_EQ(response.value("X-Tamrel-View"), "1");
  EXPECT_EQ(response.value("X-Tamrel-Synced-At"), "1734180000.25");
  EXPECT_EQ(response.value("X-Tamrel-Private-Online"), "false");  // synced long ago
  std::string digest = stored.at("sha256").as_string().c_str();
  // The manifest is read first, then each chunk in index order.
  EXPECT_EQ(views().reads(), (std::vector<std::string>{"files/report.pdf", "chunk/" + digest + "/0",
                                                       "chunk/" + digest + "/1"}));

  // A range of the reassembled file.
  HTTPHeaders range;
  // From 4,194,300 to the end: bytes 4,194,300 to 4,194,304, four from the first chunk and the
  // single byte of the second.
  range.set("Range", "bytes=4194300-");
  auto [tail, partial] = respond("files/report.pdf", range);
  EXPECT_EQ(partial.statusCode, 206);
  EXPECT_EQ(tail, std::vector<std::uint8_t>(file.end() - 5, file.end()));
  EXPECT_EQ(partial.value("Content-Range"), "bytes 4194300-4194304/4194305");
}

TEST_F(PrivateResponseTest, ManifestChecks) {
  const std::string invalid = encryption("Invalid saved file manifest.");
  const std::string identity = encryption("Saved file chunk identity did not match.");
  // Returns a copy of the manifest with one chunk entry's key set, or removed when v is null.
  auto withChunk = [&](boost::json::object m, std::size_t i, const char* key,
                       boost::json::value v) {
    boost::json::object& entry = m["chunks"].as_array()[i].as_object();
    if (v.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = v;
    }
    return m;
  };
  struct Case {
    std::string name;
    boost::json::object manifest;
    std::string expected;  // notYetSynced: accepted, and the first chunk was asked for
  };
  std::string upper = "A" + sha.substr(1);
  // notYetSynced means the manifest passed: no chunk was stored, so the read of the first chunk
  // fails. Size 0 is refused, 4,194,304 needs one chunk and 4,194,305 two, 33,488,892 needs eight
  // and is accepted, while 33,488,893 is refused even with its computed count. An extra key in a
  // chunk entry is invalid, while a missing or different id or path is an identity failure.
  const Case cases[] = {
      {"size 0", manifest(0), invalid},
      {"size 4,194,304: one chunk", manifest(4'194'304), notYetSynced},
      {"size 4,194,304 with two chunks", manifest(4'194'304, sha, 2), invalid},
      {"size 4,194,305: two chunks", manifest(4'194'305), notYetSynced},
      {"size 4,194,305 with one chunk", manifest(4'194'305, sha, 1), invalid},
      {"size 33,488,892: eight chunks", manifest(33'488'892), notYetSynced},
      {"size 33,488,892 with nine chunks", manifest(33'488'892, sha, 9), invalid},
      {"size 33,488,892 with seven chunks", manifest(33'488'892, sha, 7), invalid},
      {"size 33,488,893", manifest(33'488'893), invalid},
      {"size 10", manifest(10), notYetSynced},
      {"upper-case sha256", manifest(10, upper), invalid},
      {"short sha256", manifest(10, sha.substr(1)), invalid},
      {"chunk entry with a number", withChunk(manifest(10), 0, "extra", 1), invalid},
      {"chunk without id", withChunk(manifest(10), 0, "id", nullptr), identity},
      {"chunk with another id",
       withChunk(manifest(10), 0, "id", boost::json::string(std::string(64, 'b'))), identity},
      {"chunk with another path",
       withChunk(manifest(10), 0, "path", boost::json::string("chunk/" + sha + "/1")), identity},
      {"chunk without path", withChunk(manifest(10), 0, "path", nullptr), identity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putManifest("files/f.bin", c.manifest);
    EXPECT_EQ(respondFailure("files/f.bin"), c.expected);
  }
  // Fractional and textual sizes, and a manifest that is no object.
  boost::json::object fractional = manifest(10);
  // A size of 10.5 is refused, though 10 is accepted.
  fractional["size"] = 10.5;
  putManifest("files/f.bin", fractional);
  EXPECT_EQ(respondFailure("files/f.bin"), invalid);
  StoredView array;
  array.path = "files/f.bin";
  array.body = "[]";
  array.headers = {{"X-Tamrel-View-Chunks", "1"}};
  put(array);
  // A body that is an array is not read as a manifest at all, so the failure is the general
  // response one.
  EXPECT_EQ(respondFailure("files/f.bin"), encryption("Invalid workspace response."));
}

TEST_F(PrivateResponseTest, ChunkLengthsAndDigest) {
  std::string content = "0123456789";
  // The digest is computed from the real content, so only the chunk bytes vary between cases.
  std::string digest = hexEncode(crypto::sha256(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  putManifest("files/f.bin", manifest(10, digest));
  // Nine or eleven bytes fail the length check; ten bytes with a wrong last byte fail the digest;
  // the exact content passes.
  const std::pair<std::string, std::string> cases[] = {
      {"012345678", encryption("Incomplete saved file.")},
      {"0123456789A", encryption("Incomplete saved file.")},
      {"0123456780", encryption("Saved file integrity check failed.")},
      {content, "no error"},
  };
  for (const auto& [chunk, expected] : cases) {
    SCOPED_TRACE(chunk);
    // Each case replaces chunk 0, so the manifest stays as written.
    putChunk(digest, 0, chunk);
    EXPECT_EQ(respondFailure("files/f.bin"), expected);
  }

  // A chunk not yet synced fails the request even where another source exists.
  putManifest("contexts/AB12CD/privacy", manifest(10, sha));
  // The privacy route has a runtime fallback when its view is missing, but a manifest whose chunk
  // is missing fails without it, and no RPC is made.
  EXPECT_EQ(respondFailure("contexts/AB12CD/privacy"), notYetSynced);
  EXPECT_TRUE(service->rpcs().empty());
}

// A file's chunks are opened straight to the end of the file's buffer. The second of two chunks
// stored plainly or compressed gives the whole file; one whose sealed reply is padded (it does
// not authenticate) or that names another view fails, and no part of the file is answered.
TEST_F(PrivateResponseTest, ChunksOpenIntoTheFile) {
  // Exactly 4,194,304 bytes, so the second chunk begins right after a full first chunk.
  std::string first(4'194'304, 'a');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  const std::string second = "the second chunk";
  const std::string content = first + second;
  const std::string digest = hexEncode(crypto::sha256(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  putManifest("files/f.bin", manifest(static_cast<std::int64_t>(content.size()), digest));
  putChunk(digest, 0, first);
  // Crypto failure texts start with the crypto domain and the authentication code; the padded case
  // compares only this prefix.
  const std::string authentication = std::string(crypto_error::domain) + ":" +
                                     std::to_string(crypto_error::authenticationFailure) + ":";
  struct Case {
    std::string name;
    std::function<void(StoredView&)> change;
    std::string expected;  // a failure's beginning, or "no error"
  };
  const Case cases[] = {
      {"plain", [](StoredView&) {}, "no error"},
      {"compressed", [](StoredView& v) { v.compress = true; }, "no error"},
      {"padded", [](StoredView& v) { v.replySize = 4096; }, authentication},
      {"another view",
       [](StoredView& v) { v.metadataChanges["id"] = std::string(64, '0'); },
       encryption("Saved view identity did not match.")},
      {"plain again", [](StoredView&) {}, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredView chunk;
    chunk.path = "chunk/" + digest + "/1";
    chunk.body = second;
    chunk.headers = {};
    // Each case edits chunk 1 before saving it over the previous case's chunk.
    c.change(chunk);
    put(chunk);
    const std::string failure = respondFailure("files/f.bin");
    EXPECT_TRUE(failure.starts_with(c.expected)) << failure;
    // Only successful cases read the file again to compare the whole body; "plain again" shows
    // that a failed case leaves nothing behind that blocks a later success.
    if (c.expected != "no error") continue;
    auto [body, response] = respond("files/f.bin");
    EXPECT_EQ(std::string(body.begin(), body.end()), content);
  }
}

TEST_F(PrivateResponseTest, Ranges) {
  StoredView view;
  view.path = "files/ten.txt";
  view.body = "0123456789";
  view.headers = {{"Content-Type", "text/plain"}};
  put(view);
  const std::string invalid = encryption("Invalid saved file range.");
  const std::string unavailable = encryption("Saved file range is unavailable.");
  struct Case {
    std::string range;
    std::string body;  // or the failure
    std::string contentRange;
  };
  // An end past the file is cut to 9; a start at or past the end, or an end before the start, is
  // unavailable; a suffix range, several ranges, another letter case, spaces, a sign or a missing
  // dash is invalid. 9223372036854775807, the largest signed 64-bit value, still parses and is
  // only unavailable, while one more overflows and is invalid.
  const Case cases[] = {
      {"bytes=0-", "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", "56789", "bytes 5-9/10"},
      {"bytes=3-3", "3", "bytes 3-3/10"},
      {"bytes=9-", "9", "bytes 9-9/10"},
      {"bytes=0-99999999999999999999", "0123456789", "bytes 0-9/10"},
      {"bytes=10-", unavailable, ""},
      {"bytes=3-2", unavailable, ""},
      {"bytes=-5", invalid, ""},
      {"bytes=0-1,4-5", invalid, ""},
      {"Bytes=0-1", invalid, ""},
      {"bytes=0-1 ", invalid, ""},
      {"bytes= 0-1", invalid, ""},
      {"bytes=+1-2", invalid, ""},
      {"bytes=0", invalid, ""},
      {"bytes=9223372036854775807-", unavailable, ""},
      {"bytes=9223372036854775808-", invalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HTTPHeaders headers;
    headers.set("Range", c.range);
    // An empty expected Content-Range marks a case whose body field holds the failure text.
    if (c.contentRange.empty()) {
      EXPECT_EQ(respondFailure("files/ten.txt", headers), c.body);
      continue;
    }
    auto [body, response] = respond("files/ten.txt", headers);
    EXPECT_EQ(textOf(body), c.body);
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_EQ(response.value("Content-Range"), c.contentRange);
    EXPECT_EQ(response.value("Accept-Ranges"), "bytes");
  }
  // Without a Range header the whole body comes back as 200 with no Content-Range.
  auto [whole, response] = respond("files/ten.txt");
  EXPECT_EQ(textOf(whole), "0123456789");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.value("Content-Range"), std::nullopt);

  // An empty answer has no byte to serve; a JSON answer is cut after its adjustment.
  view.path = "files/empty.txt";
  view.body = "";
  put(view);
  HTTPHeaders first;
  first.set("Range", "bytes=0-");
  // With zero bytes even bytes=0- has no first byte to serve, so it is unavailable.
  EXPECT_EQ(respondFailure("files/empty.txt", first), unavailable);
  put("workspace", R"({"a":1})");
  HTTPHeaders head;
  head.set("Range", "bytes=0-9");
  // The adjustment appends waitSupported to {"a":1}, and bytes 0 to 9 of the adjusted text are
  // these ten characters.
  EXPECT_EQ(textOf(respond("workspace", head).first), R"({"a":1,"wa)");
}

TEST_F(PrivateResponseTest, OnlineAndOfflineJSON) {
  const std::string fixture =
      R"({"online":true,"active":true,"status":"running","name":"n",)"
      R"("conversations":[{"id":"c","streaming":true,"status":"queued","processing":true}],)"
      R"("other":{"online":true},"work":{"timerRunning":true,"runs":[{"status":"done"}]},)"
      R"("messages":[1,"x",{"waitSupported":true}]})";
  struct Case {
    bool online;
    std::string body;
    std::string expected;
  };
  // Online, only the top-level object gains waitSupported false. Offline, flags such as online,
  // active, streaming, processing and timerRunning turn false; the top level also gains processing
  // false; and objects in conversations, work, runs and messages gain snapshotOffline true, while
  // other keeps online true. A top-level array is left alone online; offline its objects are
  // adjusted and the number is kept.
  const Case cases[] = {
      {true, fixture,
       R"({"online":true,"active":true,"status":"running","name":"n",)"
       R"("conversations":[{"id":"c","streaming":true,"status":"queued","processing":true}],)"
       R"("other":{"online":true},"work":{"timerRunning":true,"runs":[{"status":"done"}]},)"
       R"("messages":[1,"x",{"waitSupported":true}],"waitSupported":false})"},
      {false, fixture,
       R"({"online":false,"active":false,"status":"running","name":"n",)"
       R"("conversations":[{"id":"c","streaming":false,"status":"queued","processing":false,"snapshotOffline":true}],)"
       R"("other":{"online":true},"work":{"timerRunning":false,"runs":[{"status":"done","snapshotOffline":true}],"snapshotOffline":true},)"
       R"("messages":[1,"x",{"waitSupported":false,"snapshotOffline":true}],"waitSupported":false,"processing":false,"snapshotOffline":true})"},
      {true, R"([{"online":true}])", R"([{"online":true}])"},
      {false, R"([{"online":true},2])", R"([{"online":false,"snapshotOffline":true},2])"},
      {false, R"({"status":"done"})",
       R"({"status":"done","waitSupported":false,"snapshotOffline":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    StoredView view;
    view.path = "workspace";
    view.body = c.body;
    view.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    // A view synced one second ago is answered as online, and one synced 500 seconds ago as
    // offline.
    view.syncedAt = clock::now() - (c.online ? 1 : 500);
    put(view);
    auto [body, response] = respond("workspace");
    EXPECT_EQ(textOf(body), c.expected);
    EXPECT_EQ(response.value("X-Tamrel-Private-Online"), c.online ? "true" : "false");
  }
  // Other types are left as they are; JSON that does not parse fails with the parser's error.
  StoredView textJSON;
  textJSON.path = "skills";
  textJSON.body = R"({"online":true})";
  // A text/json type is not adjusted, so the body passes through unchanged.
  textJSON.headers = {{"Content-Type", "text/json"}};
  put(textJSON);
  EXPECT_EQ(textOf(respond("skills").first), R"({"online":true})");
  put("skills", "{oops");
  EXPECT_TRUE(respondFailure("skills").starts_with("TamrelJSON:"));
  // A bare JSON string parses, yet it is still refused with a TamrelJSON failure.
  put("skills", "\"text\"");
  EXPECT_TRUE(respondFailure("skills").starts_with("TamrelJSON:"));
}

TEST_F(PrivateResponseTest, SyncedAtHeader) {
  // syncedAtText always keeps at least one decimal and never uses an exponent: 1e21 is written out
  // in full and 1e-7 as 0.0000001.
  const std::pair<std::optional<double>, std::string> cases[] = {
      {0.0, "0.0"},
      {1'734'180'000.0, "1734180000.0"},
      {1'734'180'000.123456, "1734180000.123456"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
  };
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(syncedAtText(*seconds), expected);
  }
  // Absent or not a number: 0.
  for (boost::json::value value : {boost::json::value(nullptr), boost::json::value("1734180000")}) {
    StoredView view;
    view.path = "workspace";
    view.body = "{}";
    // metadataChanges overrides the stored metadata, here with a null or a string syncedAt.
    view.metadataChanges = {{"syncedAt", value}};
    put(view);
    // Without "syncedAt" the identity check fails before any header is made.
    EXPECT_EQ(respondFailure("workspace"), encryption("Saved view identity did not match."));
  }
  StoredView integral;
  integral.path = "workspace";
  integral.body = "{}";
  // An integral syncedAt is accepted and is still written with .0.
  integral.metadataChanges = {{"syncedAt", 1'734'180'000}};
  put(integral);
  EXPECT_EQ(respond("workspace").second.value("X-Tamrel-Synced-At"), "1734180000.0");
}

TEST_F(PrivateResponseTest, FallbacksWhileNotYetSynced) {
  std::vector<RuntimeRequest> seen;
  // The runtime double records each request and answers every one with the same JSON privacy
  // reply.
  service->setRuntime([&seen](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    seen.push_back(request);
    co_return RuntimeResponse{200, {{"Content-Type", "application/json"}}, R"({"mode":"e2ee"})"};
  });

  // Privacy: the runtime over the private RPC, its answer unchanged.
  HTTPHeaders headers;
  headers.set("X-Request", "r");
  // The privacy view was never put, so the runtime answers: the request keeps its GET method, full
  // path and X-Request header, and the answer has no X-Tamrel-View because it is not a saved view.
  auto [body, response] = respond("contexts/AB12CD/privacy", headers);
  EXPECT_EQ(textOf(body), R"({"mode":"e2ee"})");
  EXPECT_EQ(response.value("X-Tamrel-View"), std::nullopt);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/mobile/v1/contexts/AB12CD/privacy");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("X-Request"), "r");

  // Messages: the history pages, answered like a saved view.
  views().putHistory(registration(), "AB12CD",
                     {{"contexts/AB12CD/messages?limit=40&page=1",
                       {boost::json::object{{"id", "a"}, {"created", 1}, {"online", true}}},
                       {}}});
  auto [page, pageResponse] = respond("contexts/AB12CD/messages?limit=20");
  EXPECT_EQ(pageResponse.value("X-Tamrel-View"), "1");
  EXPECT_EQ(pageResponse.url.absoluteString(),
            "https://service.tamrel.test/api/mobile/v1/contexts/AB12CD/messages?limit=20");
  boost::json::object answer = json::parse(textOf(page)).as_object();
  EXPECT_EQ(answer.at("messages").as_array().size(), 1u);
  // The page is adjusted like any JSON view, so waitSupported false is added.
  EXPECT_EQ(answer.at("waitSupported"), false);

  // Everything else stays not yet synced; other failures are not fallen back from.
  for (std::string route : {"contexts/AB12CD/messages/live", "contexts/AB12CD/media", "widgets",
                            "contexts/AB12CD/privacy/x", "contexts/AB12CD/messagesx"}) {
    SCOPED_TRACE(route);
    // Near misses of the two fallback routes, such as an extra segment or suffix, get no fallback.
    EXPECT_EQ(respondFailure(route), notYetSynced);
  }
  StoredView failing;
  failing.path = "contexts/AB12CD/privacy";
  // A stored 503 is a failure other than a missing view, so the runtime is not asked and seen
  // stays at one request.
  failing.status = 503;
  put(failing);
  EXPECT_EQ(respondFailure("contexts/AB12CD/privacy"),
            encryption("The service is temporarily unavailable. Please try again shortly."));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(PrivateResponseTest, ConnectionChangedBeforeTheAnswerIsBuilt) {
  put("widgets", "{}");
  TestDevice other = TestDevice::make("acct-2");
  // The hook stores another account's connection while the store handles the request, so the
  // transport reports cancelled instead of answering.
  views().onRequest([&](const ServerRequest&) { storeConnection(other.record); });
  EXPECT_EQ(respondFailure("widgets"), "cancelled");
}

}  // namespace
}  // namespace tamrel::testing
