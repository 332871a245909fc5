// The shared coding rules: what each field type accepts, CardValue's order of attempts, error
// kinds and paths, equality and hashing of text, numbers and maps, and the refusals (non-finite
// numbers, malformed or too deep JSON).

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "core/model/history_records.hpp"
#include "core/model/message_records.hpp"
#include "core/model/work_run_records.hpp"
#include "tests/core/model/decoding_failure.hpp"

namespace tamrel {
namespace {

using coding::DecodingError;
using coding::EncodingError;
using Kind = DecodingError::Kind;

// Runs `f`; gives "=<result>" or the name of the decoding error's kind.
std::string outcome(const std::function<std::string()>& f) {
  // The "=" prefix keeps a decoded value apart from an error kind's name: a text field given "1"
  // yields "=1", while an integer field given it yields "typeMismatch".
  try {
    return "=" + f();
  } catch (const DecodingError& e) {
    return std::string(coding::kindName(e.kind()));
  }
}

std::string formatNumber(double d) {
  char buffer[32];
  // %.17g prints enough digits to round-trip any double, so 2^53 shows as 9007199254740992 and
  // 2^63 as 9.2233720368547758e+18.
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  return buffer;
}

using testing::decodingError;
using testing::pathOf;

// Text takes only strings and flags only booleans. Integers take any number with an integral value
// that fits 64 signed bits, however written (1.0, 1e2); numbers take any finite number, rounding
// 2^53 + 1 to 2^53. A null in a required field is valueNotFound, and 1e400 fails before any field
// is read.
TEST(FieldTypes, WhatEachTypeAccepts) {
  // One required field of each type, inside a record that holds it.
  auto asText = [](std::string v) {
    return coding::decode<WebProjectFile>(R"({"text":"t","name":)" + v + "}").name;
  };
  auto asInteger = [](std::string v) {
    return std::to_string(
        coding::decode<WorkDelivery::Artifact>(R"({"id":"a","state":"s","revision":)" + v + "}")
            .revision);
  };
  auto asNumber = [](std::string v) {
    return formatNumber(coding::decode<FollowupState>(R"({"stage":"s","at":)" + v + "}").at);
  };
  auto asFlag = [](std::string v) {
    return std::string(
        coding::decode<ConversationHandoff>(R"({"title":"t","accessible":)" + v + "}").accessible
            ? "true"
            : "false");
  };
  struct Row {
    const char* input;
    const char* text;
    const char* integer;
    const char* number;
    const char* flag;
  };
  const Row rows[] = {
      {R"("1")", "=1", "typeMismatch", "typeMismatch", "typeMismatch"},
      {"1", "typeMismatch", "=1", "=1", "typeMismatch"},
      {"1.0", "typeMismatch", "=1", "=1", "typeMismatch"},
      {"2.5", "typeMismatch", "typeMismatch", "=2.5", "typeMismatch"},
      {"1e2", "typeMismatch", "=100", "=100", "typeMismatch"},
      {"true", "typeMismatch", "typeMismatch", "typeMismatch", "=true"},
      {"null", "valueNotFound", "valueNotFound", "valueNotFound", "valueNotFound"},
      {"9007199254740993", "typeMismatch", "=9007199254740993", "=9007199254740992",
       "typeMismatch"},
      {"9223372036854775808", "typeMismatch", "typeMismatch", "=9.2233720368547758e+18",
       "typeMismatch"},
      {"-9223372036854775808", "typeMismatch", "=-9223372036854775808", "=-9.2233720368547758e+18",
       "typeMismatch"},
      // Below -2^63 as integer text: the double it reads as must not pass for -2^63.
      {"-9223372036854775809", "typeMismatch", "typeMismatch", "=-9.2233720368547758e+18",
       "typeMismatch"},
      // Beyond the range of a double the text is not usable JSON at all.
      {"1e400", "dataCorrupted", "dataCorrupted", "dataCorrupted", "dataCorrupted"},
      {"[]", "typeMismatch", "typeMismatch", "typeMismatch", "typeMismatch"},
  };
  // Each input goes through all four field types, and the trace names the input on any failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(outcome([&] { return asText(row.input); }), row.text);
    EXPECT_EQ(outcome([&] { return asInteger(row.input); }), row.integer);
    EXPECT_EQ(outcome([&] { return asNumber(row.input); }), row.number);
    EXPECT_EQ(outcome([&] { return asFlag(row.input); }), row.flag);
  }
}

// Each case fails as a type mismatch at the field that held the value.
TEST(FieldTypes, NonFiniteNumbersInValuesAreTypeMismatches) {
  // A JSON value built in code can hold what no JSON text can: infinity and NaN.
  for (double bad :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    boost::json::object followup{{"stage", "s"}, {"at", bad}};
    DecodingError e = decodingError([&] { coding::decodeValue<FollowupState>(followup); });
    EXPECT_EQ(e.kind(), Kind::typeMismatch);
    EXPECT_EQ(pathOf(e), "at");

    boost::json::object artifact{{"id", "a"}, {"state", "s"}, {"revision", bad}};
    e = decodingError([&] { coding::decodeValue<WorkDelivery::Artifact>(artifact); });
    EXPECT_EQ(e.kind(), Kind::typeMismatch);

    // The bad number sits second in a list under data, yet the path stops at data.
    boost::json::object card{
        {"id", "c"}, {"kind", "k"}, {"reference", "r"}, {"data", boost::json::array{1, bad}}};
    e = decodingError([&] { coding::decodeValue<WorkspaceCard>(card); });
    EXPECT_EQ(e.kind(), Kind::typeMismatch);
    EXPECT_EQ(pathOf(e), "data");
  }
}

// null and booleans are tried before numbers, so true never reads as 1, and "-0" is a number.
TEST(CardValueCoding, OrderOfAttempts) {
  struct Row {
    const char* json;
    CardValue::Case expected;
  };
  const Row rows[] = {
      {"null", CardValue::Case::null},     {"true", CardValue::Case::bool_},
      {"false", CardValue::Case::bool_},   {"1", CardValue::Case::number},
      {"1.5", CardValue::Case::number},    {"-0", CardValue::Case::number},
      {R"("1")", CardValue::Case::string}, {"[]", CardValue::Case::array},
      {"{}", CardValue::Case::object},     {R"([1,{"a":null}])", CardValue::Case::array},
  };
  for (const Row& row : rows) {
    CardValue value = coding::decode<CardValue>(row.json);
    EXPECT_EQ(value.valueCase(), row.expected) << row.json;
  }
  // Each case accessor returns the stored value of its own case.
  EXPECT_EQ(*coding::decode<CardValue>("1").ifNumber(), 1.0);
  EXPECT_EQ(*coding::decode<CardValue>("true").ifBool(), true);
  EXPECT_EQ(*coding::decode<CardValue>(R"("1")").ifString(), "1");
  // Beyond 2^53 a number loses precision but still decodes.
  EXPECT_EQ(*coding::decode<CardValue>("9007199254740993").ifNumber(), 9007199254740992.0);
}

TEST(CardValueCoding, FailureIsTheMapAttemptsError) {
  const double inf = std::numeric_limits<double>::infinity();
  // Wraps `data` in an otherwise valid card, so only the data field can fail.
  auto card = [](boost::json::value data) {
    return boost::json::object{{"id", "c"}, {"kind", "k"}, {"reference", "r"}, {"data", data}};
  };
  struct Row {
    boost::json::value data;
    const char* path;
  };
  // A bad number: every attempt fails, and the map attempt reports at the value itself. Inside
  // a list the list attempt's error is dropped, so the list's own position is reported; inside
  // a map the map attempt's error is the nested one.
  const Row rows[] = {
      {inf, "data"},
      {boost::json::array{1, inf}, "data"},
      {boost::json::object{{"a", inf}}, "data.a"},
      {boost::json::object{{"a", boost::json::array{inf}}}, "data.a"},
      {boost::json::object{{"a", boost::json::object{{"b", inf}}}}, "data.a.b"},
  };
  // Whatever the depth of the bad number, the error is a type mismatch whose description names an
  // object, which is what the last attempt expected.
  for (const Row& row : rows) {
    DecodingError e = decodingError([&] { coding::decodeValue<WorkspaceCard>(card(row.data)); });
    EXPECT_EQ(e.kind(), Kind::typeMismatch);
    EXPECT_EQ(pathOf(e), row.path);
    EXPECT_NE(e.debugDescription().find("an object"), std::string::npos) << e.debugDescription();
  }
}

TEST(CardValueCoding, EncodesEveryCase) {
  const char* documents[] = {
      "null", "true", "1.5", R"("x\"y")", "[]", "{}", R"({"b":[1.5,null,{"c":false}],"a":"t"})",
  };
  // Escapes, the number form and key order must all come back byte for byte.
  for (const char* text : documents) {
    // Entry order survives (encoding keeps insertion order).
    EXPECT_EQ(coding::encode(coding::decode<CardValue>(text)), text);
  }
}

TEST(CardValueCoding, EqualityAndHashing) {
  // Equal values must also hash alike, or hashed containers would hold both as distinct.
  auto equalAndHashAlike = [](const char* a, const char* b) {
    CardValue x = coding::decode<CardValue>(a), y = coding::decode<CardValue>(b);
    EXPECT_TRUE(x == y) << a << " vs " << b;
    EXPECT_EQ(coding::hashValue(x), coding::hashValue(y)) << a << " vs " << b;
  };
  auto different = [](const char* a, const char* b) {
    CardValue x = coding::decode<CardValue>(a), y = coding::decode<CardValue>(b);
    EXPECT_FALSE(x == y) << a << " vs " << b;
    EXPECT_NE(coding::hashValue(x), coding::hashValue(y)) << a << " vs " << b;
  };
  // Zero and negative zero are one number, as are 1 and 1.0, and map entry order does not matter.
  // Keys and text compare under canonical equivalence, so é as one code point or as e plus a
  // combining accent match, as do U+00C5 and U+212B.
  equalAndHashAlike("0", "-0");
  equalAndHashAlike("0", "-0.0");
  equalAndHashAlike("1", "1.0");
  equalAndHashAlike(R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})");
  equalAndHashAlike(R"({"caf\u00e9":"\u00c5"})", R"({"cafe\u0301":"\u212b"})");
  // Different cases never compare equal, even with matching digits or truthiness, and list order
  // matters.
  different("1", "true");
  different(R"("1")", "1");
  different("[]", "{}");
  different("null", "false");
  different("[1,2]", "[2,1]");
  different(R"({"a":1})", R"({"a":1,"b":1})");
  different(R"({"a":1,"b":2})", R"({"a":2,"b":1})");
  // Two maps whose per-entry hashes would cancel if entries were hashed alone.
  different(R"({"a":1,"b":1})", R"({"c":1,"d":1})");

  // Large maps take the indexed comparison.
  std::string big = "{", shuffled = "{";
  // big lists keys k0 to k39 in order and shuffled lists them from k39 down: the same 40 entries
  // in reverse order.
  for (int i = 0; i < 40; ++i) {
    big += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    shuffled += (i ? "," : "") + std::string("\"k") + std::to_string(39 - i) +
                "\":" + std::to_string(39 - i);
  }
  equalAndHashAlike((big + "}").c_str(), (shuffled + "}").c_str());
}

TEST(CardValueCoding, CanonicallyEquivalentKeysMerge) {
  // Precomposed and decomposed spellings are one key; the last value holds, as with duplicate
  // keys.
  CardValue value = coding::decode<CardValue>(R"({"caf\u00e9":1,"x":2,"cafe\u0301":3})");
  const CardMap& map = *value.ifObject();
  // The two spellings become one entry, so the map holds two keys, and either spelling finds the
  // merged one.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(*map.find("caf\xC3\xA9")->ifNumber(), 3);
  EXPECT_EQ(*map.find("cafe\xCC\x81")->ifNumber(), 3);

  CardMap built;
  // Inserting under the other spelling replaces the value instead of adding an entry.
  built.insertOrAssign("cafe\xCC\x81", CardValue::number(1));
  built.insertOrAssign("caf\xC3\xA9", CardValue::number(2));
  EXPECT_EQ(built.size(), 1u);
  EXPECT_EQ(*built.find("cafe\xCC\x81")->ifNumber(), 2);
}

TEST(Decisions, DuplicateKeysLastOneHolds) {
  // token appears twice, and decoding keeps "b", the later one.
  Session session =
      coding::decode<Session>(R"({"token":"a","online":true,"maxUploadBytes":1,"name":"n",)"
                              R"("token":"b"})");
  EXPECT_EQ(session.token, "b");
}

TEST(Decisions, NestingBeyondTheParseCapFailsCleanly) {
  // Builds depth-many opening brackets, then as many closing ones. 512 levels decode; 100000 fail
  // as corrupt data with an empty path, because parsing stops before any field is reached.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(coding::decode<CardValue>(nested(512)));
  DecodingError e = decodingError([&] { coding::decode<CardValue>(nested(100000)); });
  EXPECT_EQ(e.kind(), Kind::dataCorrupted);
  EXPECT_TRUE(e.codingPath().empty());
}

TEST(Decisions, EmptyAcceptsAnyJsonButNotNonJson) {
  // Any well-formed JSON value is accepted, scalars and null included.
  for (const char* text : {"{}", R"({"ok":true,"n":[1]})", "[]", R"("s")", "0", "null"}) {
    EXPECT_NO_THROW(coding::decode<Empty>(text)) << text;
  }
  // Empty, blank, invalid or unfinished text fails, and so does a second value after the first.
  for (const char* text : {"", "   ", "not json", "{", "{} {}"}) {
    DecodingError e = decodingError([&] { coding::decode<Empty>(text); });
    EXPECT_EQ(e.kind(), Kind::dataCorrupted) << text;
  }
}

TEST(Decisions, EncodingANonFiniteNumberFails) {
  // Encoding checks numbers too: a NaN fails at the path of its field, with the invalid-value
  // code.
  FollowupState followup{"s", std::numeric_limits<double>::quiet_NaN()};
  try {
    coding::encode(followup);
    FAIL() << "encoded a NaN";
  } catch (const EncodingError& e) {
    EXPECT_EQ(coding::describePath(e.codingPath()), "at");
    EXPECT_EQ(e.domain(), coding::errorDomain);
    EXPECT_EQ(e.code(), coding::invalidValueCode);
  }

  ChatMessage message;
  message.id = "m";
  // Only the second of two attachments holds an infinity, so the path carries index 1.
  message.attachments.resize(2);
  message.attachments[1].generationCreated = std::numeric_limits<double>::infinity();
  try {
    coding::encode(message);
    FAIL() << "encoded an infinity";
  } catch (const EncodingError& e) {
    EXPECT_EQ(coding::describePath(e.codingPath()), "attachments[1].generationCreated");
  }

  CardMap map;
  // Inside a card map the path goes on through the key and the list index.
  map.insertOrAssign("x", CardValue::array({CardValue::number(-INFINITY)}));
  WorkEvent event;
  event.detail = map;
  try {
    coding::encode(event);
    FAIL() << "encoded an infinity";
  } catch (const EncodingError& e) {
    EXPECT_EQ(coding::describePath(e.codingPath()), "detail.x[0]");
  }
}

TEST(Errors, CarryKindPathAndPlatformCodeButNeverTheValue) {
  // Each row puts this text in or beside the failing field, and none of the error's texts may
  // contain it.
  const std::string secret = "secret-token-0123456789";
  struct Row {
    std::string json;
    Kind kind;
    const char* path;
    long code;
  };
  // Type mismatches and corrupt data carry readCorruptCode; missing keys and null values carry
  // valueNotFoundCode. Failures of the document itself, whether cut short or of the wrong shape,
  // report the path <root>.
  const Row rows[] = {
      {R"({"token":1,"online":true,"maxUploadBytes":1,"name":")" + secret + "\"}",
       Kind::typeMismatch, "token", coding::readCorruptCode},
      {R"({"token":")" + secret + R"(","online":true,"maxUploadBytes":")" + secret +
           R"(","name":"n"})",
       Kind::typeMismatch, "maxUploadBytes", coding::readCorruptCode},
      {R"({"token":")" + secret + R"(","online":true,"maxUploadBytes":1})", Kind::keyNotFound,
       "name", coding::valueNotFoundCode},
      {R"({"token":")" + secret + R"(","online":null,"maxUploadBytes":1,"name":"n"})",
       Kind::valueNotFound, "online", coding::valueNotFoundCode},
      {R"({"token":")" + secret + R"(",)", Kind::dataCorrupted, "<root>", coding::readCorruptCode},
      {R"([")" + secret + R"("])", Kind::typeMismatch, "<root>", coding::readCorruptCode},
  };
  for (const Row& row : rows) {
    DecodingError e = decodingError([&] { coding::decode<Session>(row.json); });
    EXPECT_EQ(e.kind(), row.kind) << row.json;
    EXPECT_EQ(pathOf(e), row.path) << row.json;
    EXPECT_EQ(e.domain(), coding::errorDomain);
    EXPECT_EQ(e.code(), row.code);
    // All four texts an error can show are checked: what(), the description, and both renderings
    // of the path.
    for (const std::string& text : {std::string(e.what()), e.debugDescription(), pathOf(e),
                                    coding::describePath(e.codingPath())}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// Indexes join the path in brackets after their field, and a top-level list starts the path with
// the index alone, as in [0].updated.
TEST(Errors, PathsRunThroughNestedRecordsAndLists) {
  // The message prefix leaves out attachments and ends with a comma, so each row completes it with
  // its own attachments field.
  const std::string message =
      R"({"id":"m","role":"r","content":"c","created":1,"actions":[],"transient":false,)";
  const std::string file = R"({"id":"f","name":"n","mime":"m","size":1})";
  struct Row {
    std::function<void()> decode;
    Kind kind;
    const char* path;
  };
  const Row rows[] = {
      {[&] {
         // The second message's second attachment lacks mime, which gives index 1 twice in the
         // path.
         coding::decode<History>(R"({"requests":[],"online":true,"messages":[)" + message +
                                 R"("attachments":[]},)" + message + R"("attachments":[)" + file +
                                 R"(,{"id":"g","name":"n","size":1}]}]})");
       },
       Kind::keyNotFound, "messages[1].attachments[1].mime"},
      {[&] {
         // The failing id is a number inside the reply record nested in the first message.
         coding::decode<History>(R"({"requests":[],"online":true,"messages":[)" + message +
                                 R"("attachments":[],"reply":{"id":"x","role":"r",)"
                                 R"("content":"c","attachments":[{"id":1}]}}]})");
       },
       Kind::typeMismatch, "messages[0].reply.attachments[0].id"},
      {[] {
         coding::decode<WorkProgress>(
             R"({"activity":[],"runs":[{"id":"r","context":"c","started":1}]})");
       },
       Kind::keyNotFound, "runs[0].status"},
      {[] {
         coding::decode<History>(
             R"({"messages":[],"requests":[],"online":true,"work":{"runs":[],"activity":[],)"
             R"("plan":{"title":"t","summary":"s","updated":1,"steps":[{"title":"t","status":"s",)"
             R"("scope":["a",null]}]}}})");
       },
       Kind::valueNotFound, "work.plan.steps[0].scope[1]"},
      {[] {
         coding::decode<MessageReviewNotes>(
             R"({"notes":[{"page":1,"summary":"s","references":[{"identity":["a"]},{}]}]})");
       },
       Kind::keyNotFound, "notes[0].references[1].identity"},
      {[] { coding::decode<std::vector<Conversation>>(R"([{"id":"A","title":"t"}])"); },
       Kind::keyNotFound, "[0].updated"},
  };
  for (const Row& row : rows) {
    DecodingError e = decodingError(row.decode);
    EXPECT_EQ(e.kind(), row.kind) << row.path;
    EXPECT_EQ(pathOf(e), row.path);
  }
}

TEST(TextEquality, CanonicallyEquivalentTextIsEqualAndHashesAlike) {
  // "Rene" ending in é as one code point, or as e plus a combining accent, must compare equal.
  Persona composed{"Ren\xC3\xA9", std::nullopt, true};
  Persona decomposed{"Rene\xCC\x81", std::nullopt, true};
  Persona other{"Rena", std::nullopt, true};
  EXPECT_TRUE(composed == decomposed);
  EXPECT_FALSE(composed == other);

  ChatAction a{"id", "caf\xC3\xA9", std::nullopt};
  ChatAction b{"id", "cafe\xCC\x81", std::nullopt};
  EXPECT_TRUE(a == b);
  // Equivalent text must hash alike too, not only compare equal.
  EXPECT_EQ(coding::hashValue(a), coding::hashValue(b));

  // Lists of text compare element by element under the same rule.
  WorkPlan::Step s1, s2;
  s1.title = s2.title = "t";
  // U+212B and U+00C5 are canonically equivalent, so these one-element lists are equal.
  s1.evidence = std::vector<std::string>{"\xE2\x84\xAB"};
  s2.evidence = std::vector<std::string>{"\xC3\x85"};
  EXPECT_TRUE(s1 == s2);
}

TEST(Hashing, FieldBoundariesAndSeeds) {
  // Adjacent texts cannot run together: ("ab","c") and ("a","bc") hash apart.
  ActivityState x{"ab", "c", ""}, y{"a", "bc", ""};
  EXPECT_FALSE(x == y);
  EXPECT_NE(coding::hashValue(x), coding::hashValue(y));

  // A hasher copied mid-stream continues independently of the original.
  coding::Hasher h(1, 2);
  h.combineWord(42);
  coding::Hasher copy = h;
  copy.combineByte(1);
  EXPECT_NE(h.finalize(), copy.finalize());
  // again repeats h's input from the same pair of numbers, so its value is what h held before the
  // copy.
  coding::Hasher again(1, 2);
  again.combineWord(42);
  // h was already finalized above, so this also shows finalize() gives the same value when called
  // again.
  EXPECT_EQ(h.finalize(), again.finalize());
  // Different keys give different values.
  coding::Hasher otherKey(3, 4);
  otherKey.combineWord(42);
  EXPECT_NE(h.finalize(), otherKey.finalize());
}

}  // namespace
}  // namespace tamrel
