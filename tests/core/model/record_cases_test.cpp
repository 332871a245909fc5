// Record-specific behaviour: MediaFile's decoding order and media context, identities, and the
// cases where one field's rule decides a whole answer.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "core/model/history_records.hpp"
#include "core/model/message_records.hpp"
#include "core/model/review_image_records.hpp"
#include "core/model/work_run_records.hpp"
#include "tests/core/model/decoding_failure.hpp"

namespace tamrel {
namespace {

using coding::DecodingError;
using Kind = DecodingError::Kind;

using testing::decodingError;
using testing::pathOf;

// Builds MediaFile JSON with id, name, mime and size set. The extra text is spliced in just before
// the closing brace, so it must start with a comma: mediaFile("a", R"(,"context":"Z")") gives
// {"id":"a","name":"n","mime":"m","size":1,"context":"Z"}.
std::string mediaFile(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"n","mime":"m","size":1)" + extra + "}";
}

// Each row sets up some of three context sources, and the rows show the order in which they are
// consulted. First comes a string under mediaContextKey in the decoder's userInfo, then the JSON's
// own "context", then a code cut from an id shaped "history-CODE-". A non-string under the key
// falls through to the next source. An id with a lower-case code, a five-character code, no
// closing dash or a prefix before "history" gives no context.
TEST(MediaContext, Precedence) {
  struct Row {
    const char* what;
    std::optional<boost::json::value> given;  // under "tamrel.mediaContext"
    const char* jsonContext;                  // or null
    const char* id;
    // std::nullopt here means the decoded file must have no context at all.
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"decoder text beats the JSON's own", boost::json::value("ABC123"), "ZZZ999", "f", "ABC123"},
      {"decoder text beats the id rule", boost::json::value("ABC123"), nullptr, "history-AB12CD-7f",
       "ABC123"},
      {"a number under the key is ignored", boost::json::value(5), "ZZZ999", "f", "ZZZ999"},
      {"ignored key, then the id rule", boost::json::value(5), nullptr, "history-AB12CD-7f",
       "AB12CD"},
      {"JSON context beats the id rule", std::nullopt, "ZZZ999", "history-AB12CD-7f", "ZZZ999"},
      {"id rule", std::nullopt, nullptr, "history-AB12CD-7f", "AB12CD"},
      {"id rule, code only then dash", std::nullopt, nullptr, "history-AB12CD-", "AB12CD"},
      {"lower-case code", std::nullopt, nullptr, "history-ab12cd-7f", std::nullopt},
      {"no dash after the code", std::nullopt, nullptr, "history-AB12CD", std::nullopt},
      {"five characters", std::nullopt, nullptr, "history-AB12C-7f", std::nullopt},
      {"not at the start", std::nullopt, nullptr, "xhistory-AB12CD-7f", std::nullopt},
      {"nothing at all", std::nullopt, nullptr, "f", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    boost::json::object userInfo;
    // Only rows with a value add the key, so std::nullopt rows decode with the key absent rather
    // than mapped to null.
    if (row.given) userInfo[mediaContextKey] = *row.given;
    // A null jsonContext leaves the "context" field out of the JSON entirely.
    const std::string extra =
        row.jsonContext ? std::string(R"(,"context":")") + row.jsonContext + "\"" : "";
    // The userInfo object is the second argument; a row without a given value passes it empty.
    MediaFile file = coding::decode<MediaFile>(mediaFile(row.id, extra), userInfo);
    EXPECT_EQ(file.context, row.expected);
  }
}

// Decodes a History whose message holds files in four nested places. The userInfo context must
// reach each of them. File "b" takes it too, even though its own JSON says "ZZZ999".
TEST(MediaContext, ReachesEveryNestedFileAndIsEncoded) {
  const std::string message =
      R"({"id":"m","role":"r","content":"c","created":1,"actions":[],"transient":false,)"
      R"("attachments":[)" +
      mediaFile("a") + "," + mediaFile("b", R"(,"context":"ZZZ999")") +
      R"(],"reply":{"id":"x","role":"r","content":"c","attachments":[)" + mediaFile("c") +
      R"(]},"imageGeneration":{"id":"g","state":"s","created":1,"file":)" + mediaFile("d") + "}}";
  // Wraps the message in a page; requests and online are filled in alongside messages.
  const std::string page = R"({"messages":[)" + message + R"(],"requests":[],"online":true})";

  // The braces build a userInfo object with the single mediaContextKey entry.
  History history = coding::decode<History>(page, {{mediaContextKey, "ABC123"}});
  const ChatMessage& m = history.messages.at(0);
  EXPECT_EQ(m.attachments.at(0).context, "ABC123");
  EXPECT_EQ(m.attachments.at(1).context, "ABC123");
  EXPECT_EQ(m.reply->attachments.at(0).context, "ABC123");
  EXPECT_EQ(m.imageGeneration->file->context, "ABC123");

  // Without the key each file keeps what it has; a context derived from the id is written out.
  MediaFile derived = coding::decode<MediaFile>(mediaFile("history-AB12CD-7f"));
  // The expected text shows the id-derived context written as an ordinary "context" field after
  // size.
  EXPECT_EQ(coding::encode(derived),
            R"({"id":"history-AB12CD-7f","name":"n","mime":"m","size":1,"context":"AB12CD"})");
}

// Decoding stops at its first error, so a JSON with two problems shows which field is read first.
// The first call lacks id yet reports generationCreated. The second has a bad generationId and a
// bad generationCreated but reports generationId.
TEST(MediaFileCoding, DecodingOrderDecidesTheReportedError) {
  // generationCreated is read before id.
  DecodingError e = decodingError([] {
    coding::decode<MediaFile>(R"({"name":"n","mime":"m","size":1,"generationCreated":"x"})");
  });
  // A string where a number belongs is a typeMismatch, not keyNotFound.
  EXPECT_EQ(e.kind(), Kind::typeMismatch);
  EXPECT_EQ(pathOf(e), "generationCreated");
  // generationId before generationCreated.
  e = decodingError(
      [] { coding::decode<MediaFile>(R"({"generationCreated":"x","generationId":1})"); });
  EXPECT_EQ(pathOf(e), "generationId");
  // Encoding keeps the declaration order.
  MediaFile file = coding::decode<MediaFile>(
      R"({"generationCreated":2.5,"generationId":"g","size":3,"mime":"m","name":"n","id":"i"})");
  // The keys were given in reverse, yet encoding emits them in declaration order, and
  // generationCreated keeps its fraction 2.5.
  EXPECT_EQ(
      coding::encode(file),
      R"({"id":"i","name":"n","mime":"m","size":3,"generationId":"g","generationCreated":2.5})");
}

// Each row breaks exactly one field, some deep inside nested records. It expects that field's
// error kind and dotted path to be the whole answer. Paths use the JSON key spelling, so
// "target_title" keeps its underscore.
TEST(RecordCases, OneFieldDecidesTheWholeAnswer) {
  struct Row {
    const char* what;
    std::function<void()> decode;
    Kind kind;
    const char* path;
  };
  const Row rows[] = {
      {"persona present with a mood lacking intensity",
       [] {
         // The persona and its mood are present, so the missing intensity is reported through the
         // full path "persona.mood.intensity".
         coding::decode<Session>(
             R"({"token":"t","online":true,"maxUploadBytes":1,"name":"n",)"
             R"("persona":{"name":"p","available":true,"mood":{"label":"l"}}})");
       },
       Kind::keyNotFound, "persona.mood.intensity"},
      {"online given as a number",
       [] { coding::decode<Session>(R"({"token":"t","online":1,"maxUploadBytes":1,"name":"n"})"); },
       Kind::typeMismatch, "online"},
      {"target_title in lower camel case",
       [] {
         // Only the snake_case key is read, so a camelCase spelling counts as absent.
         coding::decode<HandoffRequest>(
             R"({"id":"h","targetTitle":"t","text":"x","digest":"d","status":"s"})");
       },
       Kind::keyNotFound, "target_title"},
      {"cursor with a fraction",
       [] {
         // cursor must be whole: 1.5 is a mismatch, not a rounded value.
         coding::decode<LiveConversation>(
             R"({"messages":[],"transientIds":[],"requests":[],"cursor":1.5,"active":true})");
       },
       Kind::typeMismatch, "cursor"},
      {"cursor of 2^63",
       [] {
         // 2^63 is one past the largest signed 64-bit value, and it is rejected as a mismatch
         // rather than wrapped.
         coding::decode<LiveConversation>(R"({"messages":[],"transientIds":[],"requests":[],)"
                                          R"("cursor":9223372036854775808,"active":true})");
       },
       Kind::typeMismatch, "cursor"},
      {"privacy without mode",
       [] {
         // privacy may be absent, but when present it must carry mode.
         coding::decode<Conversation>(
             R"({"id":"A","title":"t","updated":1,"archived":false,"privacy":{"revision":1}})");
       },
       Kind::keyNotFound, "privacy.mode"},
      {"image width with a fraction",
       [] {
         // A fractional width is refused, while the next test shows that 512 decodes.
         coding::decode<ImageGeneration>(R"({"id":"g","state":"s","created":1,"width":512.5})");
       },
       Kind::typeMismatch, "width"},
      {"image file without mime",
       [] {
         // The nested file's own required field is reported under the parent key "file".
         coding::decode<ImageGeneration>(
             R"({"id":"g","state":"s","created":1,"file":{"id":"f","name":"n","size":1}})");
       },
       Kind::keyNotFound, "file.mime"},
      {"snapshotOffline given as 0",
       [] {
         // 0 does not stand for false, and the error names snapshotOffline even though it is the
         // first key given.
         coding::decode<WorkRun>(
             R"({"snapshotOffline":0,"id":"r","context":"c","status":"s","started":1})");
       },
       Kind::typeMismatch, "snapshotOffline"},
      {"work event detail as a list",
       [] {
         // detail must be a JSON object; an array is refused.
         coding::decode<WorkEvent>(
             R"({"id":"e","label":"l","status":"s","created":1,"updated":1,"detail":[]})");
       },
       Kind::typeMismatch, "detail"},
  };
  for (const Row& row : rows) {
    // decodingError throws std::runtime_error when a row decodes successfully, which fails the
    // test instead of comparing stale values.
    DecodingError e = decodingError(row.decode);
    EXPECT_EQ(e.kind(), row.kind) << row.what;
    EXPECT_EQ(pathOf(e), row.path) << row.what;
  }
}

TEST(RecordCases, ValuesThatDecode) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. Equality therefore shows
  // that cursor is read as an integer without a double in between.
  LiveConversation live = coding::decode<LiveConversation>(
      R"({"messages":[],"transientIds":[],"requests":[],"cursor":9007199254740993,"active":true})");
  EXPECT_EQ(live.cursor, 9007199254740993);

  ImageGeneration image =
      coding::decode<ImageGeneration>(R"({"id":"g","state":"s","created":1,"width":512})");
  EXPECT_EQ(image.width, 512);
  // When "file" is absent it stays std::nullopt rather than an empty file.
  EXPECT_FALSE(image.file.has_value());

  // Both spellings are present here, and only the snake_case values 5 and 6 land in the fields.
  WorkRun run = coding::decode<WorkRun>(
      R"({"id":"r","context":"c","status":"s","started":1,"paused_at":5,"paused_seconds":6,)"
      R"("pausedAt":7,"pausedSeconds":8})");
  EXPECT_EQ(run.paused_at, 5);
  EXPECT_EQ(run.paused_seconds, 6);
  // With only camelCase keys, both fields stay empty, so those keys are not read at all.
  WorkRun camel = coding::decode<WorkRun>(
      R"({"id":"r","context":"c","status":"s","started":1,"pausedAt":7,"pausedSeconds":8})");
  EXPECT_FALSE(camel.paused_at.has_value());
  EXPECT_FALSE(camel.paused_seconds.has_value());

  WorkEvent event =
      coding::decode<WorkEvent>(R"({"id":"e","label":"l","status":"s","created":1,"updated":1,)"
                                R"("detail":{"s":"x","n":2,"z":null,"a":[1,[2]]}})");
  // detail keeps each JSON value's kind, including nested arrays.
  const CardMap& detail = *event.detail;
  EXPECT_EQ(detail.find("s")->valueCase(), CardValue::Case::string);
  EXPECT_EQ(detail.find("n")->valueCase(), CardValue::Case::number);
  EXPECT_EQ(detail.find("z")->valueCase(), CardValue::Case::null);  // an entry, not missing
  EXPECT_EQ(detail.find("a")->valueCase(), CardValue::Case::array);
  // The same entries in a different order compare equal, so CardMap equality does not depend on
  // key order.
  WorkEvent reordered =
      coding::decode<WorkEvent>(R"({"id":"e","label":"l","status":"s","created":1,"updated":1,)"
                                R"("detail":{"a":[1,[2]],"z":null,"n":2,"s":"x"}})");
  EXPECT_TRUE(event == reordered);

  // Both fields are optional, so an empty object decodes with neither set.
  MessageReviewNotes empty = coding::decode<MessageReviewNotes>("{}");
  EXPECT_FALSE(empty.notes.has_value());
  EXPECT_FALSE(empty.nextOffset.has_value());
  // An empty array is kept as a present, empty list, distinct from a missing one.
  MessageReviewNotes noPages = coding::decode<MessageReviewNotes>(R"({"notes":[]})");
  ASSERT_TRUE(noPages.notes.has_value());
  EXPECT_TRUE(noPages.notes->empty());

  // A null data is kept as a null value rather than dropped, and it is encoded back as
  // "data":null.
  WorkspaceCard card =
      coding::decode<WorkspaceCard>(R"({"id":"c","kind":"k","reference":"r","data":null})");
  EXPECT_TRUE(card.data.isNull());
  EXPECT_EQ(coding::encode(card), R"({"id":"c","kind":"k","reference":"r","data":null})");

  // A top-level array decodes element by element; deleting is set only where the JSON gives it.
  std::vector<Conversation> list = coding::decode<std::vector<Conversation>>(
      R"([{"id":"AB12CD","title":"a","updated":1,"archived":false},)"
      R"({"id":"ZZ99ZZ","title":"b","updated":2,"archived":true,"deleting":true}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].deleting, true);
  EXPECT_FALSE(list[0].deleting.has_value());
}

TEST(RecordCases, NegativeZeroEqualsZero) {
  // Both values go through plain construction: -0.0 must compare equal to 0.0 and hash alike.
  FollowupState a{"s", 0.0}, b{"s", -0.0};
  EXPECT_TRUE(a == b);
  EXPECT_EQ(coding::hashValue(a), coding::hashValue(b));

  // The same holds after decoding, with "oldest" given as 0 and as -0.0.
  MessageReviewState r1 = coding::decode<MessageReviewState>(
      R"({"id":"r","status":"s","processed":1,"total":2,"oldest":0})");
  MessageReviewState r2 = coding::decode<MessageReviewState>(
      R"({"id":"r","status":"s","processed":1,"total":2,"oldest":-0.0})");
  EXPECT_TRUE(r1 == r2);
  EXPECT_EQ(coding::hashValue(r1), coding::hashValue(r2));
}

TEST(RecordCases, Identities) {
  // The two commands differ only in usage, and their identities match, so usage takes no part in
  // identity.
  SlashCommand a = coding::decode<SlashCommand>(R"({"name":"go","description":"d","usage":"u1"})");
  SlashCommand b = coding::decode<SlashCommand>(R"({"name":"go","description":"d","usage":"u2"})");
  EXPECT_EQ(coding::identity(a), coding::identity(b));

  // Same identity, another field different: not equal.
  ChatAction x{"id", "a", std::nullopt}, y{"id", "b", std::nullopt};
  // Identity can match while == still compares the other fields.
  EXPECT_EQ(coding::identity(x), coding::identity(y));
  EXPECT_FALSE(x == y);

  // Identical names and bytes still give distinct identities, so identity is not derived from the
  // contents.
  PendingAttachment first("report.pdf", {1, 2, 3});
  PendingAttachment second("report.pdf", {1, 2, 3});
  EXPECT_NE(coding::identity(first), coding::identity(second));
  EXPECT_EQ(first.name, "report.pdf");
  EXPECT_EQ(first.data, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tamrel
