// History pages built from the saved history index and pages in the service double's store.

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/crypto/hash.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/text/unicode.hpp"
#include "tests/core/private/private_fixture.hpp"

namespace tamrel::testing {
namespace {

const std::string history = "contexts/AB12CD/messages";

boost::json::object message(double created, std::string id) {
  return boost::json::object{{"id", std::move(id)}, {"created", created}, {"text", "hello"}};
}

std::string cursorOf(std::string_view jsonText) {
  return base64URLEncode(jsonText);
}

class HistoryPageTest : public PrivateCase {
 protected:
  // Pages of messages numbered `from` to `to` (created = n, id = "m" + three digits).
  StoredHistoryPage numbered(std::string path, int from, int to) {
    StoredHistoryPage page{std::move(path), {}, {{"conversation", "AB12CD"}}};
    for (int n = from; n <= to; ++n) {
      std::string id = std::to_string(n);
      page.messages.push_back(message(n, "m" + std::string(3 - id.size(), '0') + id));
    }
    return page;
  }

  boost::json::object page(std::string route) {
    auto item = run(transport->historyPage(std::move(route), device.record));
    return json::parse(textOf(item.body)).as_object();
  }
  std::string pageFailure(std::string route) {
    return failureOf(transport->historyPage(std::move(route), device.record));
  }
  static std::vector<double> createdOf(const boost::json::object& answer) {
    std::vector<double> out;
    for (const auto& m : answer.at("messages").as_array())
      out.push_back(*json::asNumber(m.at("created")));
    return out;
  }
  static std::vector<double> range(int from, int to) {
    std::vector<double> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
  }
};

TEST_F(HistoryPageTest, Limit) {
  views().putHistory(registration(), "AB12CD", {numbered(history + "?limit=40&page=1", 1, 50)});
  const std::pair<std::string, std::string> cases[] = {
      {"", "40"},
      {"?limit", "40"},
      {"?limit=0", "error"},
      {"?limit=5001", "error"},
      {"?limit=ten", "error"},
      {"?limit=", "error"},
      {"?limit=-3", "error"},
      {"?limit=99999999999999999999", "error"},
      {"?limit=%207", "error"},  // " 7"
      {"?limit=7%20", "error"},  // "7 "
      {"?limit=5000", "50"},
      {"?limit=+7", "7"},  // "+" is no space here
      {"?limit=%2B7", "7"},
      {"?limit=007", "7"},
      {"?limit=2&limit=9", "2"},  // the first one counts
      {"?limit= 7", "40"},        // not a URL: no query items at all
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    if (expected == "error") {
      EXPECT_EQ(pageFailure(history + query), encryption("Invalid history limit."));
    } else {
      EXPECT_EQ(page(history + query).at("messages").as_array().size(), std::stoul(expected));
    }
  }
}

TEST_F(HistoryPageTest, Cursor) {
  views().putHistory(registration(), "AB12CD", {numbered(history + "?limit=40&page=1", 1, 5)});
  const std::string invalid = encryption("Invalid history cursor.");
  const std::string valid = cursorOf(R"([3,"m003"])");
  const std::pair<std::string, std::string> cases[] = {
      {"?before", invalid},
      {"?before=" + std::string(241, 'A'), invalid},
      {"?before=" + valid + std::string(241 - valid.size(), 'A'), invalid},
      {"?before=" + cursorOf("[5]"), invalid},
      {"?before=" + cursorOf(R"(["a","b"])"), invalid},
      {"?before=" + cursorOf(R"([1,"a",2])"), invalid},
      {"?before=" + cursorOf(R"([true,"a"])"), invalid},
      {"?before=" + cursorOf(R"({"a":1})"), invalid},
      {"?before=!!!!", invalid},
      {"?before=" + cursorOf("not json"), "TamrelJSON:"},
      {"?before=" + valid, "m001,m002"},
      {"?before=" + valid + "&before=" + cursorOf("[5]"), "m001,m002"},
      {"?before=" + cursorOf(R"([3.5,""])"), "m001,m002,m003"},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query.substr(0, 60));
    if (expected.starts_with("m")) {
      std::string ids;
      boost::json::object answer = page(history + query);
      for (const auto& m : answer.at("messages").as_array())
        ids += (ids.empty() ? "" : ",") + std::string(m.at("id").as_string());
      EXPECT_EQ(ids, expected);
    } else if (expected == "TamrelJSON:") {
      EXPECT_TRUE(pageFailure(history + query).starts_with(expected));
    } else {
      EXPECT_EQ(pageFailure(history + query), expected);
    }
  }
}

TEST_F(HistoryPageTest, PagesAndMessagesOlderThanTheCursor) {
  StoredHistoryPage same{history + "?limit=40&page=a", {message(100, "m5"), message(101, "x")}, {}};
  StoredHistoryPage sameTime{history + "?limit=40&page=b",
                             {message(100, "m4"), message(100, "m6"), message(150, "y")},
                             {}};
  StoredHistoryPage earlier{
      history + "?limit=40&page=c", {message(99, "z"), message(100, "m1")}, {}};
  views().putHistory(registration(), "AB12CD", {same, sameTime, earlier});

  auto answer = page(history + "?before=" + cursorOf(R"([100,"m5"])"));
  std::string ids;
  for (const auto& m : answer.at("messages").as_array())
    ids += std::string(m.at("id").as_string()) + " ";
  EXPECT_EQ(ids, "z m1 m4 ");
  EXPECT_EQ(answer.at("hasMore"), false);
  // The page whose oldest entry is the cursor itself is never read.
  std::vector<std::string> reads = views().reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), same.path), 0);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), sameTime.path), 1);
}

TEST_F(HistoryPageTest, ThreePagesOfThirtyWithLimitForty) {
  auto newest = numbered(history + "?limit=40&page=3", 61, 90);
  auto middle = numbered(history + "?limit=40&page=2", 31, 60);
  auto oldest = numbered(history + "?limit=40&page=1", 1, 30);
  views().putHistory(registration(), "AB12CD", {newest, middle, oldest});
  put(history + "?limit=40", R"({"conversation":"AB12CD"})");

  auto first = page(history);
  EXPECT_EQ(createdOf(first), range(51, 90));
  EXPECT_EQ(first.at("hasMore"), true);
  EXPECT_EQ(first.at("nextBefore"), boost::json::value(cursorOf(R"([51.0,"m051"])")));
  EXPECT_EQ(first.at("conversation"), "AB12CD");  // the first page read is the template
  std::vector<std::string> reads = views().reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), oldest.path), 0);

  // Feeding the cursor back gives the disjoint older page, and so on to the end.
  auto second = page(history + "?before=" + std::string(first.at("nextBefore").as_string()));
  EXPECT_EQ(createdOf(second), range(11, 50));
  EXPECT_EQ(second.at("hasMore"), true);
  auto third = page(history + "?before=" + std::string(second.at("nextBefore").as_string()));
  EXPECT_EQ(createdOf(third), range(1, 10));
  EXPECT_EQ(third.at("hasMore"), false);
  auto past = page(history + "?before=" + std::string(third.at("nextBefore").as_string()));
  EXPECT_TRUE(past.at("messages").as_array().empty());
  EXPECT_TRUE(past.at("nextBefore").is_null());
}

TEST_F(HistoryPageTest, CountedMessagesDuplicatesAndExactLimit) {
  boost::json::object transient = message(5, "t");
  transient["transient"] = true;
  boost::json::object noCreated{{"id", "n"}};
  boost::json::object textCreated{{"id", "s"}, {"created", "6"}};
  boost::json::object older = message(3, "dup");
  older["text"] = "first copy";
  boost::json::object newer = message(3, "dup");
  newer["text"] = "second copy";
  views().putHistory(registration(), "AB12CD",
                     {{history + "?limit=40&page=2",
                       {message(4, "a"), transient, noCreated, textCreated, older},
                       {}},
                      {history + "?limit=40&page=1", {message(1, "b"), newer}, {}}});

  auto answer = page(history + "?limit=3");
  std::string ids;
  for (const auto& m : answer.at("messages").as_array())
    ids += std::string(m.at("id").as_string()) + " ";
  EXPECT_EQ(ids, "b dup a ");
  EXPECT_EQ(answer.at("messages").as_array()[1].at("text"), "second copy");
  EXPECT_EQ(answer.at("hasMore"), false);  // exactly the limit
  EXPECT_EQ(page(history + "?limit=2").at("hasMore"), true);
}

TEST_F(HistoryPageTest, IdsThatDifferOnlyInNormalisationAreOneMessage) {
  // The history's order holds "é" composed and decomposed equal, so they name one message: the
  // later page's copy is shown once, as for any id on two pages. As two messages, one of them
  // would be left behind by the cursor of the other, which it does not precede.
  boost::json::object composed = message(5, "\xC3\xA9");
  composed["text"] = "composed";
  boost::json::object decomposed = message(5, "e\xCC\x81");
  decomposed["text"] = "decomposed";
  views().putHistory(registration(), "AB12CD",
                     {{history + "?limit=40&page=2", {composed, message(9, "b")}, {}},
                      {history + "?limit=40&page=1", {decomposed, message(1, "a")}, {}}});
  auto answer = page(history + "?limit=2");
  ASSERT_EQ(answer.at("messages").as_array().size(), 2u);
  EXPECT_EQ(answer.at("messages").as_array()[0].at("text"), "decomposed");
  EXPECT_EQ(answer.at("hasMore"), true);
  EXPECT_EQ(page(history + "?limit=3").at("hasMore"), false);
}

TEST_F(HistoryPageTest, NothingToReadAnswersTheConversationsOwnView) {
  put(history + "?limit=40", R"({"conversation":"AB12CD","messages":[{"id":"x"}],"extra":1})");
  views().putHistory(registration(), "AB12CD", {});
  auto answer = page(history);
  EXPECT_EQ(answer.at("extra"), 1);
  EXPECT_TRUE(answer.at("messages").as_array().empty());
  EXPECT_EQ(answer.at("hasMore"), false);
  EXPECT_TRUE(answer.at("nextBefore").is_null());

  // A cursor older than every page's oldest entry does the same.
  views().putHistory(registration(), "AB12CD", {numbered(history + "?limit=40&page=1", 10, 20)});
  answer = page(history + "?before=" + cursorOf(R"([10,"m010"])"));
  EXPECT_EQ(answer.at("extra"), 1);
  EXPECT_TRUE(answer.at("messages").as_array().empty());
}

TEST_F(HistoryPageTest, IndexAndPageFaults) {
  const std::string index = "history-index/AB12CD";
  EXPECT_EQ(pageFailure(history), notYetSynced);
  const std::pair<std::string, std::string> cases[] = {
      {"[]", encryption("Invalid workspace response.")},
      {"{}", encryption("Invalid saved history index.")},
      {R"({"pages":{}})", encryption("Invalid saved history index.")},
      {R"({"pages":[1]})", encryption("Invalid saved history index.")},
      {R"({"pages":[{"path":"contexts/ZZ12CD/messages?page=1","first":[1,"a"]}]})",
       encryption("Invalid saved history page.")},
      {R"({"pages":[{"path":7,"first":[1,"a"]}]})", encryption("Invalid saved history page.")},
      {R"({"pages":[{"path":"contexts/AB12CD/messages?page=1","first":[1]}]})",
       encryption("Invalid saved history page.")},
      {R"({"pages":[{"path":"contexts/AB12CD/messages?page=1","first":[1,"a","b"]}]})",
       encryption("Invalid saved history page.")},
      {R"({"pages":[{"path":"contexts/AB12CD/messages?page=9","first":[1,"a"]}]})", notYetSynced},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    put(index, body);
    EXPECT_EQ(pageFailure(history), expected);
  }
  // A page that is JSON but not an object.
  put(history + "?limit=40&page=1", "[]");
  put(index, R"({"pages":[{"path":"contexts/AB12CD/messages?limit=40&page=1","first":[1,"a"]}]})");
  EXPECT_EQ(pageFailure(history), encryption("Invalid workspace response."));

  // At most 95,000 entries; entries after the limit is reached are not checked.
  auto entries = [](std::size_t count) {
    boost::json::array pages;
    for (std::size_t i = 0; i < count; ++i)
      pages.push_back(
          boost::json::object{{"path", "contexts/AB12CD/messages?page=" + std::to_string(i)},
                              {"first", boost::json::array{1, "a"}}});
    return json::write(boost::json::object{{"pages", std::move(pages)}});
  };
  put(history + "?limit=40&page=0",
      R"({"messages":[{"id":"a","created":1},{"id":"b","created":2}]})");
  StoredView big;
  big.path = index;
  big.compress = true;
  big.body = entries(95'001);
  put(big);
  EXPECT_EQ(pageFailure(history + "?limit=1"), encryption("Invalid saved history index."));
  big.body = entries(95'000);
  put(big);
  EXPECT_EQ(page(history + "?limit=1").at("hasMore"), true);
}

TEST_F(HistoryPageTest, CursorOfALongIdentifierStaysAcceptable) {
  // A message id of 300 bytes would make a cursor of more than 240 characters.
  const std::string longID = "k" + std::string(299, 'z');
  StoredHistoryPage stored{
      history + "?limit=40&page=1", {message(10, "a"), message(15, "b"), message(20, longID)}, {}};
  views().putHistory(registration(), "AB12CD", {stored});

  auto first = page(history + "?limit=1");
  ASSERT_EQ(first.at("messages").as_array().size(), 1u);
  EXPECT_EQ(first.at("messages").as_array()[0].at("id").as_string(), longID);
  std::string cursor(first.at("nextBefore").as_string());
  EXPECT_LE(cursor.size(), 240u);
  EXPECT_GE(cursor.size(), 237u);

  // The cursor is accepted and the paging moves on to older messages, never repeating one.
  auto second = page(history + "?limit=1&before=" + cursor);
  ASSERT_EQ(second.at("messages").as_array().size(), 1u);
  EXPECT_EQ(second.at("messages").as_array()[0].at("id"), "b");
  auto third =
      page(history + "?limit=1&before=" + std::string(second.at("nextBefore").as_string()));
  ASSERT_EQ(third.at("messages").as_array().size(), 1u);
  EXPECT_EQ(third.at("messages").as_array()[0].at("id"), "a");

  // Cut at a character boundary of the id's NFC form, then a zero character and 16 hex digits of
  // that form's SHA-256: the cursor decodes as UTF-8 text, and other readers see an id that
  // sorts before every id with that prefix.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xE2\x82\xAC";  // "€", three bytes each
  std::string cut = historyCursor(boost::json::value(7), wide);
  EXPECT_LE(cut.size(), 240u);
  auto decoded = base64URLDecode(cut);
  ASSERT_TRUE(decoded);
  boost::json::value key = json::parse(std::string(decoded->begin(), decoded->end()));
  std::string text(key.as_array()[1].as_string());
  ASSERT_GT(text.size(), 17u);
  std::string prefix = text.substr(0, text.size() - 17);
  EXPECT_EQ(prefix.size() % 3, 0u);
  EXPECT_TRUE(wide.starts_with(prefix));
  Bytes digest = crypto::sha256(crypto::ByteView(
      reinterpret_cast<const std::uint8_t*>(wide.data()), wide.size()));
  EXPECT_EQ(text.substr(text.size() - 17), std::string(1, '\0') + hexEncode(digest).substr(0, 16));
  EXPECT_EQ(historyCursor(boost::json::value(7), "abc"), cursorOf(R"([7,"abc"])"));
}

// Paging from the newest page with `limit` until "nextBefore" is null: the ids of every page,
// each page oldest first.
class CutCursorTest : public HistoryPageTest {
 protected:
  // At most `requests` requests: a walk that goes round stops there, with messages missing.
  std::vector<std::vector<std::string>> pagesOf(int limit, int requests = 20) {
    std::vector<std::vector<std::string>> pages;
    std::string query = "?limit=" + std::to_string(limit);
    for (int count = 0; count < requests; ++count) {
      auto answer = page(history + query);
      std::vector<std::string> ids;
      for (const auto& m : answer.at("messages").as_array())
        ids.emplace_back(m.at("id").as_string());
      if (!ids.empty()) pages.push_back(ids);
      if (answer.at("nextBefore").is_null()) break;
      std::string next(answer.at("nextBefore").as_string());
      EXPECT_LE(next.size(), 240u);
      query = "?limit=" + std::to_string(limit) + "&before=" + next;
    }
    return pages;
  }
};

TEST_F(CutCursorTest, EveryMessageComesExactlyOnceWhateverTheLimit) {
  // Ids too long for an exact cursor, some sharing all that a cursor can hold of them.
  const std::string longID = "k" + std::string(299, 'z');
  const std::string shortOfIt = longID.substr(0, 250);
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  const std::string decomposed = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "e\xCC\x81";  // "é" decomposed: 3 bytes, NFC 2
    return text;
  }();
  struct Case {
    const char* name;
    std::vector<std::vector<boost::json::object>> pages;  // as stored, in index order
  };
  // A run of ids of one "created" behind one prefix longer than a cursor keeps, on two pages.
  const std::string k(200, 'k');
  std::vector<boost::json::object> fortyOne;
  for (int i = 0; i < 41; ++i) fortyOne.push_back(message(20, k + "x" + std::to_string(10 + i)));
  const std::vector<Case> cases = {
      {"one page", {{message(10, "a"), message(20, shortOfIt), message(20, longID)}}},
      {"a run of one prefix split over two pages",
       {{message(20, k + "c"), message(20, k + "d")}, {message(20, k + "a"), message(20, k + "b")}}},
      {"more than the default limit of one prefix, and more of it on the next page",
       {fortyOne, {message(20, k + "a"), message(20, k + "b")}}},
      // The index lists its pages in no promised order: here the oldest message of all is on
      // the first page, so that page's "first" is older than the run on the next one.
      {"an older message on the page before the rest of the run",
       {{message(20, k + "c"), message(20, k + "d"), message(5, "y")},
        {message(20, k + "a"), message(20, k + "b")}}},
      {"an older page between two parts of the run",
       {{message(20, k + "c"), message(20, k + "d")}, {message(10, "x")},
        {message(20, k + "a"), message(20, k + "b")}}},
      {"more than the default limit of one prefix with an older message, then more of it",
       {[&] {
          auto page = fortyOne;
          page.push_back(message(5, "y"));
          return page;
        }(),
        {message(20, k + "a"), message(20, k + "b")}}},
      {"the long id alone on a newer page",
       {{message(20, longID), message(30, "c")},
        {message(10, "a"), message(15, "b"), message(20, shortOfIt)}}},
      {"several long ids and short ones between",
       {{message(10, "a"), message(20, shortOfIt), message(20, longID), message(20, "m"),
         message(20, longID + "x"), message(25, euros + "a"), message(25, euros + "b"),
         message(25, euros), message(30, decomposed + "y"), message(30, decomposed + "x")}}},
      // Short enough for exact cursors, though each ends as a cut cursor's id text does.
      {"ids that end as a cut cursor's id text",
       {{message(20, "m"), message(20, std::string("m\0" "0000", 6)),
         message(20, std::string("m\0" "0123456789abcdef", 18))}}},
  };
  for (const Case& c : cases) {
    std::vector<StoredHistoryPage> stored;
    std::vector<std::pair<double, std::string>> all;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      StoredHistoryPage page{history + "?limit=40&page=" + std::to_string(i + 1), {}, {}};
      for (const auto& m : c.pages[i]) {
        page.messages.push_back(m);
        all.emplace_back(*json::asNumber(m.at("created")), std::string(m.at("id").as_string()));
      }
      stored.push_back(page);
    }
    views().putHistory(registration(), "AB12CD", stored);
    put(history + "?limit=40", "{}");
    // Newest first, in the history's order.
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      return historyEntryPrecedes(boost::json::array{y.first, y.second},
                                  boost::json::array{x.first, x.second});
    });
    for (int limit = 1; limit <= static_cast<int>(all.size()); ++limit) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      std::vector<std::vector<std::string>> pages =
          pagesOf(limit, static_cast<int>(all.size()) + 2);
      // Newest first: pages from the newest, each page's own order (oldest first) reversed.
      std::vector<std::string> seen, expected;
      for (const std::vector<std::string>& ids : pages) {
        EXPECT_LE(ids.size(), static_cast<std::size_t>(limit));
        seen.insert(seen.end(), ids.rbegin(), ids.rend());
      }
      for (const auto& [created, id] : all) expected.push_back(id);
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(pages.size(), (all.size() + limit - 1) / limit);
    }
  }
}

TEST_F(CutCursorTest, ThreeMessagesWithLimitOneMakeThreePages) {
  const std::string longID = "k" + std::string(299, 'z');
  views().putHistory(
      registration(), "AB12CD",
      {{history + "?limit=40&page=1",
        {message(10, "a"), message(20, longID.substr(0, 250)), message(20, longID)},
        {}}});
  put(history + "?limit=40", "{}");
  EXPECT_EQ(pagesOf(1), (std::vector<std::vector<std::string>>{
                            {longID}, {longID.substr(0, 250)}, {"a"}}));
}

// One page behind a cut cursor, with pages as stored (in index order) and, where a row says so,
// an invalid index entry after them, which reading must not reach.
TEST_F(CutCursorTest, TheNextPageBehindACutCursor) {
  const std::string longID = "k" + std::string(299, 'z');
  const std::string shortOfIt = longID.substr(0, 250);
  const std::string cut = historyCursor(boost::json::value(20), longID);
  // Made by hand: a cut cursor whose prefix is empty, so every id of its "created" has it.
  const std::string emptyPrefix =
      cursorOf(std::string("[20,\"\\u0000") + "0123456789abcdef" + "\"] ");
  auto copy = [](double created, std::string id, std::string text) {
    boost::json::object m = message(created, std::move(id));
    m["text"] = std::move(text);
    return m;
  };
  struct Row {
    const char* name;
    std::vector<std::vector<boost::json::object>> pages;
    bool invalidEntryAfter;
    std::string cursor;
    int limit;
    std::vector<std::string> expected;  // "id", or "id/text" where the copy shown matters
    bool hasMore;
    int templatePage = 0;  // the page (from 1) that gives the answer its other keys; 0: any
  };
  const std::vector<Row> rows = {
      // The cursor's own message was deleted before the next page was asked for.
      {"its message is gone", {{message(10, "a"), message(20, shortOfIt)}}, false, cut, 40,
       {"a", shortOfIt}, false},
      {"its message is gone, limit 1", {{message(10, "a"), message(20, shortOfIt)}}, false, cut, 1,
       {shortOfIt}, true},
      // No page tells that a later one does not hold the cursor's id, not even one that holds
      // messages older than every id with its prefix: reading goes on to the end of the index.
      {"its message is gone, and the index is read to its end",
       {{message(1, "a"), message(2, "b"), message(20, shortOfIt)},
        {message(20, shortOfIt + "y")}},
       false, cut, 1, {shortOfIt + "y"}, true, 1},
      {"an empty prefix", {{message(1, "a"), message(2, "b"), message(20, "s")}}, false,
       emptyPrefix, 1, {"s"}, true},
      // Messages that wait for the cursor's id are no reason to stop: its page comes later.
      {"its message is on a later page",
       {{message(20, shortOfIt + "y"), message(20, longID + "z")},
        {message(20, shortOfIt), message(20, longID), message(20, shortOfIt + "a")},
        {message(1, "a")}},
       true, cut, 1, {shortOfIt + "y"}, true},
      {"its message is the first of a later page",
       {{message(20, longID + "z"), message(20, shortOfIt + "y")}, {message(20, longID)}}, false,
       cut, 1, {shortOfIt + "y"}, false},
      // Once the id is read, the pages before it count as the exact cursor reads them: here the
      // exact reading stops after the second page, and so does this answer, with the fourth entry
      // neither read nor checked.
      {"its id is read after the exact reading would stop",
       {{message(20, shortOfIt), message(20, longID + "z")}, {message(10, "x")},
        {message(20, longID)}},
       true, cut, 1, {shortOfIt}, true, 1},
      // A page whose oldest entry turns out not older than the cursor is one the exact reading
      // skips: its messages are not shown, nor does it give the answer its other keys.
      {"a page whose oldest entry turns out newer",
       {{message(20, longID + "z"), message(20, longID + "zz")}, {message(20, longID)},
        {message(10, "a")}},
       false, cut, 40, {"a"}, false, 3},
      // An exact cursor whose id ends as a cut cursor's does.
      {"an exact cursor shaped like a cut one",
       {{message(20, "m"), message(20, std::string("m\0" "0000", 6)),
         message(20, std::string("m\0" "0123456789abcdef", 18))}},
       false,
       historyCursor(boost::json::value(20), std::string("m\0" "0123456789abcdef", 18)), 40,
       {"m", std::string("m\0" "0000", 6)}, false},
      // Copies of one message: the later page's copy wins, whether it waits or not.
      {"two waiting copies",
       {{copy(20, shortOfIt, "first"), message(10, "a")}, {copy(20, shortOfIt, "second")}}, false,
       cut, 40, {"a", shortOfIt + "/second"}, false},
      {"a waiting copy after a placed one",
       {{copy(10, shortOfIt, "placed")}, {copy(20, shortOfIt, "waiting"), message(20, longID)}},
       false, cut, 40, {shortOfIt + "/waiting"}, false},
      {"a placed copy after a waiting one",
       {{copy(20, shortOfIt, "waiting")}, {copy(10, shortOfIt, "placed"), message(20, longID)}},
       false, cut, 40, {shortOfIt + "/placed"}, false},
      // A copy that turns out newer than the cursor leaves the copy placed before it.
      {"a waiting copy that is newer",
       {{copy(10, longID + "z", "placed")},
        {copy(20, longID + "z", "waiting"), message(20, longID), message(20, shortOfIt)}},
       false, cut, 40, {longID + "z/placed", shortOfIt}, false},
      // One message counts once toward the limit, whichever its copies: here it is counted once,
      // so reading goes on to the third page, and the fourth is not reached.
      {"one message waiting, then placed",
       {{message(10, "a"), copy(20, shortOfIt, "waiting")}, {copy(5, shortOfIt, "placed")},
        {message(20, longID), message(1, "b")}},
       true, cut, 2, {shortOfIt + "/placed", "a"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    boost::json::array entries;
    for (std::size_t i = 0; i < row.pages.size(); ++i) {
      const std::string pagePath = history + "?limit=40&page=" + std::to_string(i + 1);
      boost::json::array messages;
      for (const auto& m : row.pages[i]) messages.push_back(m);
      put(pagePath, json::write(boost::json::object{{"messages", messages}, {"page", i + 1}}));
      const boost::json::object& oldest = *std::min_element(
          row.pages[i].begin(), row.pages[i].end(), [](const auto& x, const auto& y) {
            return historyEntryPrecedes(boost::json::array{x.at("created"), x.at("id")},
                                        boost::json::array{y.at("created"), y.at("id")});
          });
      entries.push_back(boost::json::object{
          {"path", pagePath},
          {"first", boost::json::array{oldest.at("created"), oldest.at("id")}}});
    }
    if (row.invalidEntryAfter) entries.push_back(boost::json::object{{"path", 7}});
    put("history-index/AB12CD", json::write(boost::json::object{{"pages", entries}}));

    boost::json::object answer;
    try {
      answer = page(history + "?limit=" + std::to_string(row.limit) + "&before=" + row.cursor);
    } catch (const std::exception& failure) {
      ADD_FAILURE() << failure.what();
      continue;
    }
    std::vector<std::string> shown;
    for (const auto& m : answer.at("messages").as_array()) {
      std::string id(m.at("id").as_string());
      bool withText = std::any_of(row.expected.begin(), row.expected.end(), [&](const auto& e) {
        return e.starts_with(id + "/");
      });
      shown.push_back(withText ? id + "/" + std::string(m.at("text").as_string()) : id);
    }
    EXPECT_EQ(shown, row.expected);
    EXPECT_EQ(answer.at("hasMore"), row.hasMore);
    if (row.templatePage != 0) {
      EXPECT_EQ(answer.at("page"), row.templatePage);
    }
  }
}

// Seeded random walks over histories the workspace can store: most messages share one "created"
// and a prefix longer than a cursor keeps, written with characters of 1 to 4 bytes, characters
// that NFC changes, zero characters and quotes. Each walk pages from the newest with a limit of 1
// to 4 or 40 until "nextBefore" is null. The index lists the pages newest first, or in any order:
// shuffled, with pages that hold copies from anywhere in the history, with a message synced anew
// under another "created" beside its old copy, with "first" entries left behind by an earlier
// sync. In half the walks the history changes between two requests: a message is deleted (often
// the cursor's own), synced anew under another "created", or the pages are laid out anew.
//
// Every walk must end. Whenever the cursor's own message lies where reading finds it, the answer
// must be the one its exact cursor gives (and so lie below the cursor). A walk over a history
// that does not change must show every message that the walk of exact cursors shows; one over
// pages laid out newest first, every message stored for the whole walk.
class RandomWalkTest : public CutCursorTest {
 protected:
  struct Copy {
    double created;
    std::string id;
    std::string text;  // tells the copies of one message apart
  };
  struct LaidPage {
    Copy first;  // only its key counts
    std::vector<Copy> copies;
  };
  struct Answer {
    std::vector<Copy> messages;  // oldest first
    bool hasMore = false;
    std::optional<std::string> nextBefore;  // as answered
  };

  static boost::json::value keyOf(double created, std::string_view id) {
    return boost::json::array{created, id};
  }
  static bool precedes(const Copy& a, const Copy& b) {
    return historyEntryPrecedes(keyOf(a.created, a.id), keyOf(b.created, b.id));
  }
  static bool sameKey(const Copy& a, const Copy& b) {
    return !precedes(a, b) && !precedes(b, a);
  }

  // The reading of an exact cursor: the pages in index order, each skipped unless its "first"
  // precedes the cursor, a later copy of a message (told apart by its id's NFC form) replacing an
  // earlier one, until more than `limit` messages are held.
  static Answer exactReading(const std::vector<LaidPage>& pages, int limit,
                             const std::optional<Copy>& cursor) {
    std::map<std::string, Copy> held;
    for (const LaidPage& page : pages) {
      if (cursor && !precedes(page.first, *cursor)) continue;
      for (const Copy& copy : page.copies)
        if (!cursor || precedes(copy, *cursor)) held.insert_or_assign(text::toNFC(copy.id), copy);
      if (held.size() > static_cast<std::size_t>(limit)) break;
    }
    Answer answer;
    for (auto& [name, copy] : held) answer.messages.push_back(copy);
    std::sort(answer.messages.begin(), answer.messages.end(), precedes);
    answer.hasMore = answer.messages.size() > static_cast<std::size_t>(limit);
    answer.messages.erase(answer.messages.begin(), answer.messages.end() - std::min<std::size_t>(
                                                                               limit, held.size()));
    return answer;
  }

  // Whether the reader can learn a cut cursor's id: an index entry names it as "first", or a page
  // holds it that the reading does not skip for its "first" (one older than the cursor, or one
  // of the cursor's "created" whose id has the cursor's prefix).
  static bool idFindable(const std::vector<LaidPage>& pages, const Copy& cursor,
                         const std::string& prefix) {
    return std::any_of(pages.begin(), pages.end(), [&](const LaidPage& page) {
      if (sameKey(page.first, cursor)) return true;
      const bool read = precedes(page.first, cursor) ||
                        (page.first.created == cursor.created &&
                         text::toNFC(page.first.id).starts_with(prefix));
      return read && std::any_of(page.copies.begin(), page.copies.end(),
                                 [&](const Copy& c) { return sameKey(c, cursor); });
    });
  }

  void store(const std::vector<LaidPage>& pages) {
    std::vector<StoredHistoryPage> stored;
    for (const LaidPage& page : pages) {
      StoredHistoryPage out{history + "?limit=40&page=" + std::to_string(stored.size() + 1), {}, {}};
      for (const Copy& copy : page.copies) {
        boost::json::object m = message(copy.created, copy.id);
        m["text"] = copy.text;
        out.messages.push_back(std::move(m));
      }
      out.first = boost::json::array{page.first.created, page.first.id};
      stored.push_back(std::move(out));
    }
    views().putHistory(registration(), "AB12CD", stored);
  }

  static Answer answerOf(const boost::json::object& answer) {
    Answer out;
    for (const auto& m : answer.at("messages").as_array())
      out.messages.push_back(Copy{*json::asNumber(m.at("created")),
                                  std::string(m.at("id").as_string()),
                                  std::string(m.at("text").as_string())});
    out.hasMore = answer.at("hasMore").as_bool();
    if (!answer.at("nextBefore").is_null())
      out.nextBefore = std::string(answer.at("nextBefore").as_string());
    return out;
  }
  static std::string shownAs(const Answer& answer) {
    std::string out = "[";
    for (const Copy& c : answer.messages)
      out += " " + json::write(keyOf(c.created, c.id)).substr(0, 24) + "/" + c.text;
    return out + (answer.hasMore ? " ] more" : " ]");
  }
};

TEST_F(RandomWalkTest, WalksEndAndLoseNothing) {
  const std::vector<std::string> characters = {
      "a", "b", "z", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",  // 1 to 4 bytes
      "e\xCC\x81", "\xE2\x84\xAB", "\xCD\x84",  // NFC changes them: é, Å, and ̈́ in two
      std::string(1, '\0'), "\"", "\\"};
  put(history + "?limit=40", "{}");
  const int seeds = 200, limits[] = {1, 2, 3, 4, 40}, maxChanges = 3;
  std::vector<std::string> faults;  // the first fault of each walk that has one
  std::map<std::string, int> kinds;  // how many walks fail first for each reason
  for (int seed = 0; seed < seeds; ++seed) {
    std::mt19937 random(seed);
    auto below = [&](std::size_t n) { return static_cast<int>(random() % n); };
    auto text = [&](int length) {
      std::string out;
      for (int i = 0; i < length; ++i) out += characters[below(characters.size())];
      return out;
    };
    auto anotherCreated = [&] { return std::vector<double>{10, 20, 20.5, 30}[below(4)]; };
    const std::string shared = text(20 + below(30)), prefix = shared + text(20 + below(40));
    std::vector<Copy> stored;  // one copy of each message
    std::set<std::string> names;  // the ids' NFC forms: no two ids may name one message
    for (int n = 2 + below(23); static_cast<int>(stored.size()) < n;) {
      int kind = below(10);
      Copy m{below(10) < 8 ? 20.0 : std::vector<double>{10, 20.5, 30}[below(3)],
             (kind == 0 ? "" : kind < 3 ? shared : prefix) +
                 text(kind == 0 ? 1 + below(3) : below(4)),
             ""};
      if (names.insert(text::toNFC(m.id)).second) stored.push_back(std::move(m));
    }
    const bool shuffled = below(3) == 0, scattered = below(3) == 0, twins = below(3) == 0,
               stale = below(3) == 0, changing = below(2) == 0;
    const bool newestFirst = !shuffled && !scattered && !twins && !stale;
    int copies = 0;
    std::vector<LaidPage> pages;
    auto layOut = [&] {
      std::vector<Copy> newest = stored;
      std::sort(newest.begin(), newest.end(), [](const Copy& x, const Copy& y) {
        return precedes(y, x);
      });
      auto copyOf = [&](Copy m) {
        m.text = "copy " + std::to_string(++copies);
        return m;
      };
      pages.clear();
      for (std::size_t i = 0; i < newest.size();) {
        std::size_t end = std::min(newest.size(), i + 1 + below(4));
        LaidPage page;
        // A page may also hold a copy of the next older message.
        for (std::size_t j = i; j < end + (end < newest.size() && below(6) == 0); ++j)
          page.copies.push_back(copyOf(newest[j]));
        pages.push_back(std::move(page));
        i = end;
      }
      // Pages holding copies from anywhere in the history, among the others.
      for (int extra = scattered ? 1 + below(3) : 0; extra > 0; --extra) {
        LaidPage page;
        for (int k = 1 + below(4); k > 0; --k) page.copies.push_back(copyOf(newest[below(newest.size())]));
        pages.insert(pages.begin() + below(pages.size() + 1), std::move(page));
      }
      // A message synced anew under another "created", its old copy left on another page.
      for (int twin = twins ? 1 + below(2) : 0; twin > 0; --twin) {
        Copy m = copyOf(newest[below(newest.size())]);
        m.created = anotherCreated();
        auto& page = pages[below(pages.size())].copies;
        page.push_back(m);
      }
      if (shuffled) std::shuffle(pages.begin(), pages.end(), random);
      for (LaidPage& page : pages) {
        std::shuffle(page.copies.begin(), page.copies.end(), random);
        page.first = *std::min_element(page.copies.begin(), page.copies.end(), precedes);
        // An entry left behind: the key of another message, or another "created".
        if (stale && below(3) == 0) {
          if (below(2) == 0)
            page.first = newest[below(newest.size())];
          else
            page.first.created = anotherCreated();
        }
      }
      store(pages);
    };
    layOut();
    const std::vector<Copy> all = stored;
    const int limit = limits[below(5)];
    const int requests = 3 * (static_cast<int>(all.size()) + 2) * (maxChanges + 1);
    std::string walk = "seed " + std::to_string(seed) + ", limit " + std::to_string(limit) +
                       ", " + std::to_string(all.size()) + " messages" +
                       (shuffled ? ", shuffled" : "") + (scattered ? ", scattered copies" : "") +
                       (twins ? ", synced anew" : "") + (stale ? ", stale entries" : "") +
                       (changing ? ", changing" : "") + ": ";
    std::string fault;
    auto found = [&](const std::string& what, const std::string& detail = "") {
      if (!fault.empty()) return;
      fault = walk + what + detail;
      ++kinds[what];
    };
    std::set<std::string> shown, changed;  // NFC forms
    std::optional<Copy> cursor;
    std::string cursorPrefix;  // a cut cursor's prefix; none for an exact cursor
    bool cut = false, ended = false;
    std::string query = "?limit=" + std::to_string(limit);
    for (int request = 0, changes = 0; request < requests; ++request) {
      const Answer answer = answerOf(page(history + query));
      const Answer exact = exactReading(pages, limit, cursor);
      walk += std::to_string(answer.messages.size()) + " ";
      if (answer.messages.size() > static_cast<std::size_t>(limit)) found("more than the limit");
      if (!cut || idFindable(pages, *cursor, cursorPrefix)) {
        if (cursor && std::any_of(answer.messages.begin(), answer.messages.end(),
                                  [&](const Copy& m) { return !precedes(m, *cursor); }))
          found("a message at or above the cursor");
        if (shownAs(answer) != shownAs(exact))
          found("another answer than the exact cursor's",
                ": " + shownAs(answer) + " where the exact cursor gives " + shownAs(exact));
      }
      for (const Copy& m : answer.messages) shown.insert(text::toNFC(m.id));
      if (answer.nextBefore != (answer.messages.empty()
                                    ? std::nullopt
                                    : std::optional(historyCursor(answer.messages.front().created,
                                                                  answer.messages.front().id))))
        found("a \"nextBefore\" that is not the oldest message's cursor");
      if (!answer.nextBefore) {
        ended = true;
        break;
      }
      cursor = answer.messages.front();
      const std::string& next = *answer.nextBefore;
      auto decoded = base64URLDecode(next);
      if (!decoded) {
        found("a \"nextBefore\" that is not base64url");
        break;
      }
      std::string cursorText(decoded->begin(), decoded->end());
      cut = cursorText.ends_with(' ');
      if (cut) {
        std::string id(json::parse(cursorText).as_array()[1].as_string());
        cursorPrefix = id.substr(0, id.size() - 17);
      }
      query = "?limit=" + std::to_string(limit) + "&before=" + next;

      // Between two requests: the cursor's own message or another is deleted or synced anew, or
      // the same history is laid out anew.
      int change = below(10);
      if (!changing || changes == maxChanges || change >= 7) continue;
      ++changes;
      if (change < 5 && stored.size() > 1) {
        std::string victim = text::toNFC(change < 2 ? cursor->id : stored[below(stored.size())].id);
        auto it = std::find_if(stored.begin(), stored.end(),
                               [&](const Copy& m) { return text::toNFC(m.id) == victim; });
        if (it != stored.end()) {
          changed.insert(victim);
          if (change < 4)
            stored.erase(it);
          else
            it->created = anotherCreated();
        }
      }
      layOut();
    }
    if (!ended) found("never ends");
    // What must have come: with a history that does not change, whatever the walk of exact
    // cursors shows; over pages laid out newest first, every message stored for the whole walk.
    std::set<std::string> due;
    if (!changing) {
      std::optional<Copy> exactCursor;
      for (int request = 0; request < requests; ++request) {
        Answer exact = exactReading(pages, limit, exactCursor);
        if (exact.messages.empty()) break;
        for (const Copy& m : exact.messages) due.insert(text::toNFC(m.id));
        exactCursor = exact.messages.front();
      }
    } else if (newestFirst) {
      for (const Copy& m : all) due.insert(text::toNFC(m.id));
    }
    for (const std::string& name : due)
      if (!changed.contains(name) && !shown.contains(name)) {
        found("a message is on no page");
        break;
      }
    if (!fault.empty()) faults.push_back(fault);
  }
  std::string tally;
  for (const auto& [what, count] : kinds) tally += "\n  " + std::to_string(count) + ": " + what;
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << seeds << " walks fail:" << tally
                              << "\nThe first: " << (faults.empty() ? "" : faults.front());
}

// A cut cursor keeps the longest prefix of the id that fits: one character more would make it
// longer than 240 characters.
TEST(HistoryCursor, ACutCursorKeepsTheLongestPrefixThatFits) {
  auto repeated = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  const std::pair<boost::json::value, std::string> rows[] = {
      {20, "k" + std::string(299, 'z')},
      {7, repeated("\xE2\x82\xAC", 120)},       // three bytes a character
      {1.5, repeated("\xC3\xA9", 150)},          // two
      {-123456789012, repeated("\xF0\x9D\x84\x9E", 80)},  // four
      {20, repeated("\"", 150)},                   // written as two characters
      {1e300, repeated("\x01", 60)},               // written as six
      {0.1, repeated("a\xE2\x82\xAC\xF0\x9D\x84\x9E\"\x01\xC3\xA9", 30)},
  };
  for (const auto& [created, id] : rows) {
    SCOPED_TRACE(json::write(created) + " " + id.substr(0, 8));
    std::string cursor = historyCursor(created, id);
    EXPECT_LE(cursor.size(), 240u);
    auto decoded = base64URLDecode(cursor);
    ASSERT_TRUE(decoded);
    std::string jsonText(decoded->begin(), decoded->end());
    boost::json::value key = json::parse(jsonText);
    EXPECT_EQ(key.as_array()[0], created);
    std::string text(key.as_array()[1].as_string());
    ASSERT_GT(text.size(), 17u);
    std::string prefix = text.substr(0, text.size() - 17);
    ASSERT_TRUE(id.starts_with(prefix));
    ASSERT_LT(prefix.size(), id.size());
    // The next character of the id, whole.
    std::size_t end = prefix.size() + 1;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    ASSERT_NE(static_cast<unsigned char>(id[prefix.size()]) & 0xC0, 0x80u);
    std::size_t written = json::write(boost::json::string(id.substr(prefix.size(),
                                                                   end - prefix.size())))
                              .size() - 2;
    EXPECT_GT(jsonText.size() + written, 180u) << "one more character fits";
  }
  // An id that just fits is not cut.
  const std::string fits(180 - std::string_view(R"([7,""])").size(), 'q');
  EXPECT_EQ(historyCursor(boost::json::value(7), fits), cursorOf(R"([7,")" + fits + R"("])"));
  EXPECT_EQ(cursorOf(R"([7,")" + fits + R"("])").size(), 240u);
  EXPECT_NE(historyCursor(boost::json::value(7), fits + "q"),
            cursorOf(R"([7,")" + fits + R"(q"])"));
}

TEST(HistoryEntryPrecedes, Ordering) {
  auto key = [](boost::json::value created, boost::json::value id) {
    return boost::json::value(boost::json::array{created, id});
  };
  EXPECT_TRUE(historyEntryPrecedes(key(99, "z"), key(100, "a")));
  EXPECT_TRUE(historyEntryPrecedes(key(100, "m4"), key(100, "m5")));
  EXPECT_FALSE(historyEntryPrecedes(key(100, "m5"), key(100, "m5")));
  EXPECT_FALSE(historyEntryPrecedes(key(100.5, "a"), key(100, "z")));
  EXPECT_TRUE(historyEntryPrecedes(key("x", "b"), key(0, "c")));  // not a number: 0
  EXPECT_TRUE(historyEntryPrecedes(key(1, 5), key(1, "a")));      // not a string: ""
  EXPECT_TRUE(historyEntryPrecedes(key(1, "Z"), key(1, "a")));    // scalar order
  // Canonically equivalent texts are equal; a decomposed "é" sorts as the composed one.
  EXPECT_FALSE(historyEntryPrecedes(key(1, "e\xCC\x81"), key(1, "\xC3\xA9")));
  EXPECT_FALSE(historyEntryPrecedes(key(1, "\xC3\xA9"), key(1, "e\xCC\x81")));
  EXPECT_TRUE(historyEntryPrecedes(key(1, "f\xCC\x81"), key(1, "e\xCC\x81")));
  EXPECT_FALSE(historyEntryPrecedes(key(1, "\xC3\xA9"), key(1, "f")));
}

}  // namespace
}  // namespace tamrel::testing
