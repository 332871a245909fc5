// Every keyed record against its key table, written here from the record definitions of the
// service vocabulary rather than from the structs: each key's type and whether it is required,
// and which operations the record offers. From the table the test builds a maximal fixture per
// record and then deletes, nulls, mistypes and changes every key in turn.

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "core/model/history_records.hpp"
#include "core/model/message_records.hpp"
#include "core/model/review_image_records.hpp"
#include "core/model/work_run_records.hpp"
#include "platform/json/json.hpp"
#include "tests/core/model/decoding_failure.hpp"

namespace tamrel {
namespace {

using coding::DecodingError;
using Kind = DecodingError::Kind;

// The JSON shape a key holds; sample, changed and mistyped each switch on it. Card and map values
// are both objects, but only card keys accept null when required and have no wrong form.
enum class Type { text, integer, number, flag, textList, record, recordList, card, map };
// R and O mark a key as required or optional. They are kept short so each table entry reads as a
// helper call, a name and one letter.
constexpr bool R = true;   // required
constexpr bool O = false;  // optional

// One entry of a record's key table. The tests add, delete, null or replace the named key in a
// fixture object.
struct Key {
  const char* name;
  Type type;
  bool required;
  // Names the row in recordTable whose fixture fills this key. Only record and records set it, and
  // row() throws when the name has no row.
  const char* record = "";  // for record and recordList
};

// What the test can do with a record type, found from the type itself. Plain function pointers
// keep the table below constant data.
struct Codec {
  // Decodes JSON text; gives the record's encoding, or nothing when it does not encode.
  std::optional<std::string> (*roundTrip)(std::string_view);
  // Null when T is not equality_comparable, so OperationsMatchTheTable reads the capability by
  // testing the pointer itself.
  bool (*equal)(std::string_view, std::string_view);         // null when not comparable
  std::size_t (*hash)(std::string_view);                     // null when not hashable
  std::optional<std::string> (*identity)(std::string_view);  // as text
};

// Each function decodes its JSON text with coding::decode<T>, so a decoding failure leaves as an
// exception to the caller. The if constexpr branches let one template compile for records that
// lack encode, ==, hash or identityField.
template <class T>
struct Operations {
  // The decode runs even for records that do not encode. That is what lets the failure tests use
  // roundTrip on every row. The result is nullopt only when T has no encode member.
  static std::optional<std::string> roundTrip(std::string_view json) {
    T value = coding::decode<T>(json);
    // The member check picks the branch. The free coding::encode then writes the text that the
    // tests compare with the fixture.
    if constexpr (requires { value.encode(); }) {
      return coding::encode(value);
    } else {
      return std::nullopt;
    }
  }
  // codecFor takes this function's address only for comparable T, so the false branch exists only
  // to let the template compile.
  static bool equal(std::string_view a, std::string_view b) {
    if constexpr (std::equality_comparable<T>) {
      return coding::decode<T>(a) == coding::decode<T>(b);
    } else {
      return false;
    }
  }
  // As with equal, the pointer is null for types without hash(Hasher&), so the 0 branch is never
  // called through the table.
  static std::size_t hash(std::string_view json) {
    if constexpr (requires(const T& t, coding::Hasher& h) { t.hash(h); }) {
      return coding::hashValue(coding::decode<T>(json));
    } else {
      return 0;
    }
  }
  // Gives the decoded record's identity as text, or nullopt when T has no identityField.
  // Non-string ids go through std::to_string, so an integer page of 7 becomes "7". That is the
  // same text str() writes for the fixture's JSON 7.
  static std::optional<std::string> identity(std::string_view json) {
    if constexpr (requires { T::identityField; }) {
      T value = coding::decode<T>(json);
      const auto& id = coding::identity(value);
      // decay_t strips const and reference from id, so a returned const std::string& still selects
      // the direct-return branch.
      if constexpr (std::is_same_v<std::decay_t<decltype(id)>, std::string>) {
        return id;
      } else {
        return std::to_string(id);
      }
    } else {
      return std::nullopt;
    }
  }
};

// Builds the capabilities from T itself, apart from the table's yes/no columns.
// OperationsMatchTheTable can then check the hand-written columns against what each type really
// offers.
template <class T>
constexpr Codec codecFor() {
  constexpr bool comparable = std::equality_comparable<T>;
  // This is the same requires expression as Operations::hash. So the hash pointer is present
  // exactly when that function's real branch is compiled.
  constexpr bool hashable = requires(const T& t, coding::Hasher& h) {
    t.hash(h);
  };
  return {&Operations<T>::roundTrip, comparable ? &Operations<T>::equal : nullptr,
          hashable ? &Operations<T>::hash : nullptr, &Operations<T>::identity};
}

// One record type with two views: the columns written from the record definitions, and codec
// derived from the C++ type. The tests check each against the other.
struct RecordRow {
  const char* name;
  bool encodes;
  bool compares;
  bool hashes;
  // OperationsMatchTheTable treats a first character of '\0' as "no identity expected".
  const char* identity;  // the identity key, or empty
  // Order matters: fixture inserts keys in this order, and the round-trip tests expect the encoder
  // to write them back in the same order.
  std::vector<Key> keys;
  Codec codec;
};

// One helper per Type. Only record and records also take the name of the nested row.
constexpr Key text(const char* n, bool req) {
  return {n, Type::text, req};
}
constexpr Key integer(const char* n, bool req) {
  return {n, Type::integer, req};
}
constexpr Key number(const char* n, bool req) {
  return {n, Type::number, req};
}
constexpr Key flag(const char* n, bool req) {
  return {n, Type::flag, req};
}
constexpr Key texts(const char* n, bool req) {
  return {n, Type::textList, req};
}
constexpr Key record(const char* n, const char* r, bool req) {
  return {n, Type::record, req, r};
}
constexpr Key records(const char* n, const char* r, bool req) {
  return {n, Type::recordList, req, r};
}
constexpr Key card(const char* n, bool req) {
  return {n, Type::card, req};
}
constexpr Key map(const char* n, bool req) {
  return {n, Type::map, req};
}

// yes and no fill the capability columns, kept apart from R and O, which mark keys.
constexpr bool yes = true;
constexpr bool no = false;

// Built once, on the first call, as a function-local static. Each name used by record or records
// must have its own row, because fixture looks it up. A record that reached itself through its
// keys would make fixture recurse without end.
const std::vector<RecordRow>& recordTable() {
  // clang-format off
  static const std::vector<RecordRow> table = {
      // name, encodes, compares, hashes, identity, keys
      {"WorkspaceCard", yes, yes, yes, "id",
       {text("id", R), text("kind", R), text("reference", R), card("data", R)},
       codecFor<WorkspaceCard>()},
      {"Session", no, no, no, "",
       {text("token", R), flag("online", R), integer("maxUploadBytes", R), text("name", R),
        record("persona", "Persona", O)},
       codecFor<Session>()},
      {"Persona", yes, yes, no, "",
       {text("name", R), record("mood", "MoodState", O), flag("available", R)},
       codecFor<Persona>()},
      {"MoodState", yes, yes, no, "", {text("label", R), number("intensity", R)},
       codecFor<MoodState>()},

      {"ConversationPrivacy", yes, yes, yes, "",
       {text("mode", R), integer("revision", O), flag("inherited", O),
        records("projects", "ConversationPrivacy.Project", O), flag("canChange", O),
        flag("standardTransportAvailable", O)},
       codecFor<ConversationPrivacy>()},
      {"ConversationPrivacy.Project", yes, yes, yes, "id",
       {text("id", R), text("title", O), text("kind", O)},
       codecFor<ConversationPrivacy::Project>()},
      {"Conversation", yes, yes, yes, "id",
       {text("studioKind", O), flag("backgroundTask", O), flag("voiceAssistant", O),
        record("privacy", "ConversationPrivacy", O), text("mode", O), text("effort", O),
        text("origin", O), text("peer", O), text("id", R), text("title", R),
        number("updated", R), flag("archived", R), flag("pinned", O), flag("deleting", O),
        flag("active", O), flag("processing", O)},
       codecFor<Conversation>()},
      {"MediaFile", yes, yes, yes, "id",
       {text("id", R), text("name", R), text("mime", R), integer("size", R), integer("width", O),
        integer("height", O), text("generationId", O), number("generationCreated", O),
        text("privatePath", O), text("context", O)},
       codecFor<MediaFile>()},
      {"RequestState", yes, yes, no, "id",
       {flag("snapshotOffline", O), text("id", R), text("status", R), text("error", O),
        record("followup", "FollowupState", O)},
       codecFor<RequestState>()},
      {"FollowupState", yes, yes, yes, "", {text("stage", R), number("at", R)},
       codecFor<FollowupState>()},

      {"ChatAction", yes, yes, yes, "id", {text("id", R), text("label", R), text("detail", O)},
       codecFor<ChatAction>()},
      {"ConversationHandoff", yes, yes, yes, "",
       {text("source", O), text("project", O), text("title", R), flag("accessible", R)},
       codecFor<ConversationHandoff>()},
      {"HandoffRequest", yes, yes, no, "id",
       {text("id", R), text("target_title", R), text("text", R), text("digest", R),
        text("status", R)},
       codecFor<HandoffRequest>()},
      {"ChatMessage", yes, yes, yes, "id",
       {text("id", R), text("role", R), text("content", R), number("created", R),
        records("attachments", "MediaFile", R), records("actions", "ChatAction", R),
        flag("transient", R), record("imageGeneration", "ImageGeneration", O),
        record("reply", "ReplyReference", O), record("activity", "ActivityState", O),
        text("requestId", O), flag("streaming", O), text("followupSuggestion", O),
        record("followup", "FollowupState", O), records("cards", "WorkspaceCard", O),
        record("handoff", "ConversationHandoff", O), record("review", "MessageReviewState", O),
        integer("feedbackRating", O)},
       codecFor<ChatMessage>()},
      {"ActivityState", yes, yes, yes, "", {text("stage", R), text("title", R), text("detail", R)},
       codecFor<ActivityState>()},
      {"ReplyReference", yes, yes, yes, "id",
       {text("id", R), text("role", R), text("content", R),
        records("attachments", "MediaFile", R)},
       codecFor<ReplyReference>()},
      {"LiveConversation", no, no, no, "",
       {text("signal", O), flag("waitSupported", O), records("messages", "ChatMessage", R),
        texts("transientIds", R), records("requests", "RequestState", R), integer("cursor", R),
        flag("active", R)},
       codecFor<LiveConversation>()},
      {"Outgoing", yes, no, no, "id",
       {text("id", R), text("context", R), text("text", R), texts("files", R),
        text("replyTo", O)},
       codecFor<Outgoing>()},

      {"PhoneAccessRequest", yes, yes, no, "",
       {text("kind", R), text("device", R), text("name", R), text("reason", R), text("tab", O)},
       codecFor<PhoneAccessRequest>()},
      {"WorkQuestion", yes, yes, no, "id",
       {text("id", R), text("question", R), texts("options", R), text("status", R),
        text("answer", O), number("created", O), number("answered", O), number("expires", O),
        record("access", "PhoneAccessRequest", O), flag("transaction", O)},
       codecFor<WorkQuestion>()},
      {"AIConsultation", yes, yes, no, "id",
       {text("id", R), text("peer", R), text("direction", R), text("purpose", R),
        text("prompt", R), text("digest", R), text("status", R), number("expires", R),
        text("result", O)},
       codecFor<AIConsultation>()},
      {"WebProject", yes, yes, no, "id",
       {text("id", R), text("title", R), text("entry", R), integer("revision", R),
        flag("example", O), integer("displayRevision", O)},
       codecFor<WebProject>()},
      {"WebProjectFile", no, no, no, "", {text("name", R), text("text", R)},
       codecFor<WebProjectFile>()},
      {"WebProjectSource", no, no, no, "",
       {text("entry", R), records("files", "WebProjectFile", R), integer("revision", O),
        integer("displayRevision", O), flag("unchanged", O)},
       codecFor<WebProjectSource>()},
      {"History", yes, no, no, "",
       {text("revision", O), flag("unchanged", O), record("goal", "ConversationGoal", O),
        records("projects", "WebProject", O), records("questions", "WorkQuestion", O),
        records("consultations", "AIConsultation", O),
        records("handoffs", "HandoffRequest", O), record("work", "WorkProgress", O),
        records("messages", "ChatMessage", R), records("requests", "RequestState", R),
        flag("online", R), flag("hasMore", O), text("nextBefore", O),
        record("persona", "Persona", O)},
       codecFor<History>()},
      {"ConversationGoal", yes, yes, no, "id",
       {text("id", R), text("objective", R), text("status", R), integer("budget", O),
        integer("tokens", R), integer("turns", R), text("note", R)},
       codecFor<ConversationGoal>()},
      {"SlashCommand", no, no, no, "name",
       {text("name", R), text("description", R), text("usage", R)}, codecFor<SlashCommand>()},
      {"SlashCommandCatalog", no, no, no, "", {records("commands", "SlashCommand", R)},
       codecFor<SlashCommandCatalog>()},
      {"SlashCommandResult", no, no, no, "text",
       {text("text", R), text("context", O), text("destination", O), flag("confirmation", O),
        record("goal", "ConversationGoal", O)},
       codecFor<SlashCommandResult>()},

      {"WorkProgress", yes, yes, no, "",
       {records("runs", "WorkRun", R), records("activity", "WorkEvent", R),
        record("plan", "WorkPlan", O), records("requests", "WorkRequestTiming", O),
        records("subagents", "SpecialistAgent", O)},
       codecFor<WorkProgress>()},
      {"WorkRun", yes, yes, no, "id",
       {flag("snapshotOffline", O), text("id", R), text("context", R), text("status", R),
        number("started", R), number("finished", O), text("message", O),
        number("paused_at", O), number("paused_seconds", O), text("waitingFor", O),
        text("currentAction", O), record("plan", "WorkPlan", O),
        record("preparation", "WorkPreparation", O), text("activeRunId", O),
        texts("segments", O), flag("elapsedOnly", O), flag("processing", O),
        flag("timerRunning", O), number("elapsedSeconds", O), number("observedAt", O),
        number("freshUntil", O), record("delivery", "WorkDelivery", O)},
       codecFor<WorkRun>()},
      {"WorkEvent", yes, yes, no, "id",
       {text("id", R), text("label", R), text("status", R), number("created", R),
        number("updated", R), text("run", O), text("kind", O), map("detail", O),
        text("segment", O), text("requestId", O)},
       codecFor<WorkEvent>()},
      {"WorkPlan", yes, yes, no, "",
       {text("title", R), text("summary", R), records("steps", "WorkPlan.Step", R),
        number("updated", R)},
       codecFor<WorkPlan>()},
      {"WorkPlan.Step", yes, yes, no, "",
       {text("title", R), text("status", R), text("id", O), texts("evidence", O),
        text("result", O), text("evidenceState", O), text("kind", O), texts("scope", O),
        text("workStatus", O)},
       codecFor<WorkPlan::Step>()},
      {"WorkPreparation", yes, yes, no, "",
       {text("id", R), number("started", R), text("label", R), text("stepId", O),
        text("stepTitle", O), text("description", O)},
       codecFor<WorkPreparation>()},
      {"WorkDelivery", yes, yes, no, "",
       {records("artifacts", "WorkDelivery.Artifact", R), text("verification", R),
        text("limitation", R), number("recordedAt", O)},
       codecFor<WorkDelivery>()},
      {"WorkDelivery.Artifact", yes, yes, no, "id",
       {text("id", R), integer("revision", R), text("title", O), text("state", R),
        integer("currentRevision", O)},
       codecFor<WorkDelivery::Artifact>()},
      {"WorkRequestTiming", yes, yes, no, "",
       {text("id", R), text("kind", R), text("status", R), number("created", R),
        number("updated", R)},
       codecFor<WorkRequestTiming>()},
      {"SpecialistAgent", yes, yes, no, "id",
       {text("id", R), text("team", R), text("role", R), text("assignment", R),
        text("model", R), text("effort", R), text("status", R), text("result", R),
        integer("tokens", R), text("presentation", R)},
       codecFor<SpecialistAgent>()},

      {"MessageReviewState", yes, yes, yes, "",
       {text("id", R), text("status", R), integer("processed", R), integer("total", R),
        text("name", O), number("oldest", O), number("newest", O),
        integer("readableMessages", O), integer("unreadableMessages", O), text("error", O)},
       codecFor<MessageReviewState>()},
      {"MessageReviewNotes", no, no, no, "",
       {records("notes", "MessageReviewNotes.Page", O), integer("nextOffset", O)},
       codecFor<MessageReviewNotes>()},
      {"MessageReviewNotes.Page", no, no, no, "page",
       {integer("page", R), text("summary", R),
        records("references", "MessageReviewNotes.Reference", R)},
       codecFor<MessageReviewNotes::Page>()},
      {"MessageReviewNotes.Reference", no, no, no, "", {texts("identity", R)},
       codecFor<MessageReviewNotes::Reference>()},
      {"ImageGeneration", yes, yes, yes, "id",
       {text("id", R), text("state", R), number("created", R), text("requestId", O),
        integer("width", O), integer("height", O), integer("step", O), integer("total", O),
        text("frame", O), flag("previewDisconnected", O), record("file", "MediaFile", O)},
       codecFor<ImageGeneration>()},
      {"ImageGenerationFeed", no, no, no, "",
       {text("signal", R), records("generations", "ImageGeneration", R), flag("active", R)},
       codecFor<ImageGenerationFeed>()},
  };
  // clang-format on
  return table;
}

// Linear search by name. An unknown name throws runtime_error, which gtest reports as an exception
// in whichever test asked.
const RecordRow& row(std::string_view name) {
  for (const auto& s : recordTable()) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no table row for " + std::string(name));
}

// Declared ahead because sample and fixture call each other for record and recordList keys.
boost::json::value fixture(std::string_view recordName);

// A valid value of the key's type, distinct per key so that mix-ups show.
boost::json::value sample(const Key& key) {
  // Text values carry the key name, so key "title" gives "v-title" and two text keys never share a
  // value. Integer, number and flag keys all get 7, 1.5 and true. Record keys nest the full
  // fixture of their row.
  switch (key.type) {
    case Type::text:
      return boost::json::value("v-" + std::string(key.name));
    case Type::integer:
      return 7;
    case Type::number:
      return 1.5;
    case Type::flag:
      return true;
    case Type::textList:
      return boost::json::array{"a-" + std::string(key.name), "b"};
    case Type::record:
      return fixture(key.record);
    case Type::recordList:
      return boost::json::array{fixture(key.record)};
    case Type::card:
      // The card sample holds a number, a null, a string and a bool, so every scalar form passes
      // through the card's decoding and encoding.
      return boost::json::object{{"k", boost::json::array{1.5, nullptr, "s", true}}};
    case Type::map:
      return boost::json::object{{"k", 1.5}, {"n", nullptr}, {"o", boost::json::object{}}};
  }
  // Reached only if key.type holds a value outside the enumerators.
  return nullptr;
}

// A different valid value of the same type.
boost::json::value changed(const Key& key) {
  // Each result differs from sample for the same key: "other" instead of "v-title", 8 instead of
  // 7, 2.5 instead of 1.5, false instead of true. A text list loses its "b".
  switch (key.type) {
    case Type::text:
      return "other";
    case Type::integer:
      return 8;
    case Type::number:
      return 2.5;
    case Type::flag:
      return false;
    case Type::textList:
      return boost::json::array{"a-" + std::string(key.name)};
    // The nested fixture with only its first key changed, so the inequality must come from
    // comparing inside the nested record. The nested row needs at least one key, because front()
    // is taken. For Persona, "name" becomes "other".
    case Type::record: {
      boost::json::value value = fixture(key.record);
      const Key& first = row(key.record).keys.front();
      value.as_object()[first.name] = changed(first);
      return value;
    }
    // An empty array against the one-element array from sample.
    case Type::recordList:
      return boost::json::array{};
    case Type::card:
      // The same card as sample with the last bool flipped from true to false.
      return boost::json::object{{"k", boost::json::array{1.5, nullptr, "s", false}}};
    case Type::map:
      // The same map as sample without the "o" entry.
      return boost::json::object{{"k", 1.5}, {"n", nullptr}};
  }
  return nullptr;
}

// A value of the wrong JSON form for the key's type (none for CardValue, which takes anything).
std::optional<boost::json::value> mistyped(const Key& key) {
  // Each value is a JSON kind the key type must reject. A number goes to a text key. Quoted digits
  // go to integer and number keys. The number 1 goes to a flag key, so a numeric bool is refused.
  // An object replaces a list, and an array replaces a record or map.
  switch (key.type) {
    case Type::text:
      return 1;
    case Type::integer:
      return "1";
    case Type::number:
      return "1.5";
    case Type::flag:
      return 1;
    case Type::textList:
    case Type::recordList:
      return boost::json::object{};
    case Type::record:
    case Type::map:
      return boost::json::array{};
    case Type::card:
      // No form is wrong for a card, so MistypedKeysAreTypeMismatches skips card keys.
      return std::nullopt;
  }
  return std::nullopt;
}

// Every key of the record with a valid value, in table order.
boost::json::value fixture(std::string_view recordName) {
  // The object keeps insertion order, so the written fixture lists keys in table order.
  boost::json::object object;
  // Optional keys are included too, which makes this the maximal fixture the tests then take
  // apart.
  for (const Key& key : row(recordName).keys) object[key.name] = sample(key);
  return object;
}

// Every document reaches the codecs as this text. The tests then compare encoder output with it
// byte for byte, so key order and number formatting must agree.
std::string str(const boost::json::value& value) {
  return json::write(value);
}

// The object without `key`, other keys in their order (erase would move the last key into the
// gap).
boost::json::value without(const boost::json::value& document, std::string_view key) {
  // Copies every other member into a fresh object in its original order, so the comparison with
  // encoded text does not depend on how erase reorders keys.
  boost::json::object out;
  for (const auto& member : document.as_object()) {
    if (member.key() != key) out[member.key()] = member.value();
  }
  return out;
}

// Expects roundTrip to fail in decoding and returns the caught DecodingError. Other exception
// types pass through. A successful decode throws runtime_error naming the record, which fails the
// calling test.
DecodingError decodingError(const RecordRow& s, const boost::json::value& document) {
  try {
    s.codec.roundTrip(str(document));
  } catch (const DecodingError& e) {
    return e;
  }
  throw std::runtime_error(std::string(s.name) + " decoded where it should fail");
}

using testing::pathOf;

// Each row's maximal fixture must decode. Its encoding must be present exactly when the table says
// the record encodes, and it must reproduce the fixture text.
TEST(Conformance, MaximalFixtureDecodesAndRoundTrips) {
  for (const RecordRow& s : recordTable()) {
    SCOPED_TRACE(s.name);
    const boost::json::value document = fixture(s.name);
    std::optional<std::string> encoded;
    // ASSERT returns from the whole test function, so the first row whose fixture fails to decode
    // stops the check of the remaining rows.
    ASSERT_NO_THROW(encoded = s.codec.roundTrip(str(document)));
    EXPECT_EQ(encoded.has_value(), s.encodes);
    // Keys in table order, every value unchanged.
    if (encoded) {
      EXPECT_EQ(*encoded, str(document));
    }
  }
}

// Checks the compares and hashes columns against the codec pointers, and the identity column
// against the value identity() reports.
TEST(Conformance, OperationsMatchTheTable) {
  for (const RecordRow& s : recordTable()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(static_cast<bool>(s.codec.equal), s.compares);
    EXPECT_EQ(static_cast<bool>(s.codec.hash), s.hashes);
    const boost::json::value document = fixture(s.name);
    std::optional<std::string> identity = s.codec.identity(str(document));
    // An empty identity column means the type must not offer an identity at all.
    if (*s.identity == '\0') {
      EXPECT_FALSE(identity.has_value());
    } else {
      const boost::json::value& value = document.at(s.identity);
      ASSERT_TRUE(identity.has_value());
      // A string identity is compared raw. Any other is compared with its JSON text, so an integer
      // page of 7 must come back as "7".
      EXPECT_EQ(*identity, value.is_string() ? std::string(value.get_string()) : str(value));
    }
  }
}

// Each required key, first deleted and then set to null, must fail with keyNotFound and then
// valueNotFound. The error path must be the key's name.
TEST(Conformance, RequiredKeysMissingOrNull) {
  for (const RecordRow& s : recordTable()) {
    for (const Key& key : s.keys) {
      if (!key.required) continue;
      SCOPED_TRACE(std::string(s.name) + "." + key.name);
      boost::json::value document = fixture(s.name);
      // Only the one key is removed. The others keep their valid sample values, so the error can
      // come only from this key.
      document = without(document, key.name);
      DecodingError missing = decodingError(s, document);
      EXPECT_EQ(missing.kind(), Kind::keyNotFound);
      // The key sits at the top level of the document, so its path is just its name.
      EXPECT_EQ(pathOf(missing), key.name);

      document = fixture(s.name);
      document.as_object()[key.name] = nullptr;
      // Card keys are the exception: null is a valid card value, so decoding must succeed instead.
      if (key.type == Type::card) {
        // A required CardValue takes null as its null case.
        EXPECT_NO_THROW(s.codec.roundTrip(str(document)));
        continue;
      }
      DecodingError null = decodingError(s, document);
      EXPECT_EQ(null.kind(), Kind::valueNotFound);
      EXPECT_EQ(pathOf(null), key.name);
    }
  }
}

// An optional key that is absent, or set to null, must decode without error. It must encode as
// absent, and both forms must compare equal.
TEST(Conformance, OptionalKeysNullOrAbsentAreNone) {
  for (const RecordRow& s : recordTable()) {
    for (const Key& key : s.keys) {
      if (key.required) continue;
      SCOPED_TRACE(std::string(s.name) + "." + key.name);
      boost::json::value dropped = fixture(s.name);
      dropped = without(dropped, key.name);
      boost::json::value nulled = fixture(s.name);
      nulled.as_object()[key.name] = nullptr;

      std::optional<std::string> fromDropped, fromNulled;
      ASSERT_NO_THROW(fromDropped = s.codec.roundTrip(str(dropped)));
      ASSERT_NO_THROW(fromNulled = s.codec.roundTrip(str(nulled)));
      if (s.encodes) {
        // None is left out when encoding, never written as null.
        EXPECT_EQ(*fromDropped, str(dropped));
        // The nulled document must encode to the dropped text. For example, a null "title" is left
        // out of the output entirely, not written as "title":null.
        EXPECT_EQ(*fromNulled, str(dropped));
      }
      if (s.compares) {
        // Absent and null must decode to the same value, not to two distinct empty states.
        EXPECT_TRUE(s.codec.equal(str(dropped), str(nulled)));
      }
    }
  }
}

// Each key given a value of the wrong JSON kind must fail as typeMismatch at the key's own path.
// Card keys are skipped.
TEST(Conformance, MistypedKeysAreTypeMismatches) {
  for (const RecordRow& s : recordTable()) {
    for (const Key& key : s.keys) {
      std::optional<boost::json::value> wrong = mistyped(key);
      if (!wrong) continue;
      SCOPED_TRACE(std::string(s.name) + "." + key.name);
      boost::json::value document = fixture(s.name);
      // Only the top-level key is replaced. Nested records keep their valid fixtures, so the
      // mismatch must be reported at this key.
      document.as_object()[key.name] = *wrong;
      DecodingError e = decodingError(s, document);
      EXPECT_EQ(e.kind(), Kind::typeMismatch);
      EXPECT_EQ(pathOf(e), key.name);
    }
  }
}

// For each comparable record, changing any single key, or dropping an optional one, must make the
// value unequal to the maximal fixture. For hashable records it must also change the hash.
TEST(Conformance, EveryFieldTakesPartInEqualityAndHashing) {
  for (const RecordRow& s : recordTable()) {
    if (!s.compares) continue;
    const std::string base = str(fixture(s.name));
    // Equality must be reflexive on a decoded fixture before the per-key inequalities mean
    // anything.
    EXPECT_TRUE(s.codec.equal(base, base)) << s.name;
    if (s.hashes) {
      // Decoding the same text twice must give the same hash.
      EXPECT_EQ(s.codec.hash(base), s.codec.hash(base)) << s.name;
    }
    for (const Key& key : s.keys) {
      SCOPED_TRACE(std::string(s.name) + "." + key.name);
      boost::json::value other = fixture(s.name);
      other.as_object()[key.name] = changed(key);
      EXPECT_FALSE(s.codec.equal(base, str(other)));
      if (s.hashes) {
        // Requires distinct hashes for the two fixtures. A collision between these particular
        // values would fail the test just as a key left out of hashing would.
        EXPECT_NE(s.codec.hash(base), s.codec.hash(str(other)));
      }
      if (!key.required) {
        // Absent differs from any present value.
        boost::json::value dropped = fixture(s.name);
        dropped = without(dropped, key.name);
        EXPECT_FALSE(s.codec.equal(base, str(dropped)));
        if (s.hashes) {
          EXPECT_NE(s.codec.hash(base), s.codec.hash(str(dropped)));
        }
      }
    }
  }
}

// Unknown keys must be dropped when decoding, so the encoding must equal the plain fixture. An
// extra key is added at the top level and inside each record-typed key's object. Items inside
// record lists are not touched.
TEST(Conformance, UnknownKeysAreIgnoredAtEveryLevel) {
  for (const RecordRow& s : recordTable()) {
    SCOPED_TRACE(s.name);
    boost::json::value document = fixture(s.name);
    document.as_object()["unknownKey"] = boost::json::array{1, "x"};
    for (const Key& key : s.keys) {
      // Record-typed values come from fixture, so they are objects and as_object() applies.
      if (key.type == Type::record) document.as_object()[key.name].as_object()["extra"] = true;
    }
    std::optional<std::string> encoded;
    ASSERT_NO_THROW(encoded = s.codec.roundTrip(str(document)));
    if (encoded) {
      // Compared with a fresh fixture that has neither "unknownKey" nor any "extra".
      EXPECT_EQ(*encoded, str(fixture(s.name)));
    }
  }
}

}  // namespace
}  // namespace tamrel
