/*
 * Each conversation record gets its decoder, encoder, equality and hash generated from one field
 * list by the TAMREL_CODING macros. MediaFile is the exception: its decoder is written out by
 * hand. It reads fields in a separate order, then chooses `context` from the decoder's user info,
 * the JSON, or a code taken from the id. RequestState gets no hash, matching its header.
 */
#include "core/model/conversation_records.hpp"

namespace tamrel {

using coding::Decoder;
using Project = ConversationPrivacy::Project;

namespace {

constexpr auto projectFields = coding::fields(
    TAMREL_FIELD(Project, id), TAMREL_FIELD(Project, title), TAMREL_FIELD(Project, kind));

constexpr auto privacyFields = coding::fields(
    TAMREL_FIELD(ConversationPrivacy, mode), TAMREL_FIELD(ConversationPrivacy, revision),
    TAMREL_FIELD(ConversationPrivacy, inherited), TAMREL_FIELD(ConversationPrivacy, projects),
    TAMREL_FIELD(ConversationPrivacy, canChange),
    TAMREL_FIELD(ConversationPrivacy, standardTransportAvailable));

constexpr auto conversationFields = coding::fields(
    TAMREL_FIELD(Conversation, studioKind), TAMREL_FIELD(Conversation, backgroundTask),
    TAMREL_FIELD(Conversation, voiceAssistant), TAMREL_FIELD(Conversation, privacy),
    TAMREL_FIELD(Conversation, mode), TAMREL_FIELD(Conversation, effort),
    TAMREL_FIELD(Conversation, origin), TAMREL_FIELD(Conversation, peer),
    TAMREL_FIELD(Conversation, id), TAMREL_FIELD(Conversation, title),
    TAMREL_FIELD(Conversation, updated), TAMREL_FIELD(Conversation, archived),
    TAMREL_FIELD(Conversation, pinned), TAMREL_FIELD(Conversation, deleting),
    TAMREL_FIELD(Conversation, active), TAMREL_FIELD(Conversation, processing));

// Declaration order: encoding, equality and hashing.
constexpr auto mediaFileFields = coding::fields(
    TAMREL_FIELD(MediaFile, id), TAMREL_FIELD(MediaFile, name), TAMREL_FIELD(MediaFile, mime),
    TAMREL_FIELD(MediaFile, size), TAMREL_FIELD(MediaFile, width), TAMREL_FIELD(MediaFile, height),
    TAMREL_FIELD(MediaFile, generationId), TAMREL_FIELD(MediaFile, generationCreated),
    TAMREL_FIELD(MediaFile, privatePath), TAMREL_FIELD(MediaFile, context));

// Decoding order: the generation fields first, which decides the error reported when several
// fields are wrong.
constexpr auto mediaFileDecodingOrder = coding::fields(
    TAMREL_FIELD(MediaFile, generationId), TAMREL_FIELD(MediaFile, generationCreated),
    TAMREL_FIELD(MediaFile, id), TAMREL_FIELD(MediaFile, name), TAMREL_FIELD(MediaFile, mime),
    TAMREL_FIELD(MediaFile, size), TAMREL_FIELD(MediaFile, width), TAMREL_FIELD(MediaFile, height),
    TAMREL_FIELD(MediaFile, privatePath), TAMREL_FIELD(MediaFile, context));

constexpr auto followupFields =
    coding::fields(TAMREL_FIELD(FollowupState, stage), TAMREL_FIELD(FollowupState, at));

// RequestState declares no hash, so this list drives only its decoding, encoding and equality.
constexpr auto requestStateFields =
    coding::fields(TAMREL_FIELD(RequestState, snapshotOffline), TAMREL_FIELD(RequestState, id),
                   TAMREL_FIELD(RequestState, status), TAMREL_FIELD(RequestState, error),
                   TAMREL_FIELD(RequestState, followup));

// Only ASCII capitals and digits pass; lowercase letters and any other byte reject the code.
bool isCodeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The conversation code of an id of the form "history-XXXXXX-...", or none.
std::optional<std::string> historyContext(std::string_view id) {
  constexpr std::string_view prefix = "history-";
  constexpr std::size_t codeLength = 6;
  // The length check guarantees the six code characters and the '-' after them exist before they
  // are indexed. For example, "history-AB12CD-" (15 characters) is the shortest id that can pass.
  if (id.size() < prefix.size() + codeLength + 1 || id.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  // For "history-AB12CD-x" the code is "AB12CD". For "history-ab12cd-x" the loop below rejects it
  // on the first lowercase letter.
  const std::string_view code = id.substr(prefix.size(), codeLength);
  for (char c : code) {
    if (!isCodeCharacter(c)) return std::nullopt;
  }
  // Index 14 must be the separator, so "history-AB12CDE-x" gives none because 'E' stands there.
  if (id[prefix.size() + codeLength] != '-') return std::nullopt;
  return std::string(code);
}

}  // namespace

// Project, ConversationPrivacy and Conversation each take all four operations from a single list,
// so those operations always cover the same fields.
TAMREL_CODING_DECODE(Project, projectFields)
TAMREL_CODING_ENCODE(Project, projectFields)
TAMREL_CODING_EQUALITY(Project, projectFields)
TAMREL_CODING_HASH(Project, projectFields)

TAMREL_CODING_DECODE(ConversationPrivacy, privacyFields)
TAMREL_CODING_ENCODE(ConversationPrivacy, privacyFields)
TAMREL_CODING_EQUALITY(ConversationPrivacy, privacyFields)
TAMREL_CODING_HASH(ConversationPrivacy, privacyFields)

TAMREL_CODING_DECODE(Conversation, conversationFields)
TAMREL_CODING_ENCODE(Conversation, conversationFields)
TAMREL_CODING_EQUALITY(Conversation, conversationFields)
TAMREL_CODING_HASH(Conversation, conversationFields)

MediaFile MediaFile::decode(const Decoder& d, const boost::json::value& json) {
  // This fills `context` from the JSON's own field when present; the steps below may replace it.
  MediaFile file = coding::decodeRecord<MediaFile>(d, json, mediaFileDecodingOrder);
  const boost::json::value* given = d.userInfo(mediaContextKey);
  // The caller-supplied value wins over the JSON's context. A user-info value that is not a string
  // is ignored, so the JSON or the id decides instead.
  if (given != nullptr && given->is_string()) {
    file.context = std::string(given->get_string());
  } else if (!file.context) {
    file.context = historyContext(file.id);
  }
  return file;
}
// Encoding, equality and hashing use the declaration-order list, not the decoding order. `context`
// is compared and hashed like any other field, so the context chosen during decoding affects
// equality.
TAMREL_CODING_ENCODE(MediaFile, mediaFileFields)
TAMREL_CODING_EQUALITY(MediaFile, mediaFileFields)
TAMREL_CODING_HASH(MediaFile, mediaFileFields)

TAMREL_CODING_DECODE(FollowupState, followupFields)
TAMREL_CODING_ENCODE(FollowupState, followupFields)
TAMREL_CODING_EQUALITY(FollowupState, followupFields)
TAMREL_CODING_HASH(FollowupState, followupFields)

TAMREL_CODING_DECODE(RequestState, requestStateFields)
TAMREL_CODING_ENCODE(RequestState, requestStateFields)
TAMREL_CODING_EQUALITY(RequestState, requestStateFields)

}  // namespace tamrel
