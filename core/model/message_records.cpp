#include "core/model/message_records.hpp"

namespace tamrel {

using coding::Decoder;
using coding::Hasher;

namespace {

constexpr auto chatActionFields =
    coding::fields(TAMREL_FIELD(ChatAction, id), TAMREL_FIELD(ChatAction, label),
                   TAMREL_FIELD(ChatAction, detail));

constexpr auto handoffFields = coding::fields(
    TAMREL_FIELD(ConversationHandoff, source), TAMREL_FIELD(ConversationHandoff, project),
    TAMREL_FIELD(ConversationHandoff, title), TAMREL_FIELD(ConversationHandoff, accessible));

constexpr auto handoffRequestFields =
    coding::fields(TAMREL_FIELD(HandoffRequest, id), TAMREL_FIELD(HandoffRequest, target_title),
                   TAMREL_FIELD(HandoffRequest, text), TAMREL_FIELD(HandoffRequest, digest),
                   TAMREL_FIELD(HandoffRequest, status));

constexpr auto activityFields =
    coding::fields(TAMREL_FIELD(ActivityState, stage), TAMREL_FIELD(ActivityState, title),
                   TAMREL_FIELD(ActivityState, detail));

constexpr auto replyFields = coding::fields(
    TAMREL_FIELD(ReplyReference, id), TAMREL_FIELD(ReplyReference, role),
    TAMREL_FIELD(ReplyReference, content), TAMREL_FIELD(ReplyReference, attachments));

constexpr auto chatMessageFields = coding::fields(
    TAMREL_FIELD(ChatMessage, id), TAMREL_FIELD(ChatMessage, role),
    TAMREL_FIELD(ChatMessage, content), TAMREL_FIELD(ChatMessage, created),
    TAMREL_FIELD(ChatMessage, attachments), TAMREL_FIELD(ChatMessage, actions),
    TAMREL_FIELD(ChatMessage, transient), TAMREL_FIELD(ChatMessage, imageGeneration),
    TAMREL_FIELD(ChatMessage, reply), TAMREL_FIELD(ChatMessage, activity),
    TAMREL_FIELD(ChatMessage, requestId), TAMREL_FIELD(ChatMessage, streaming),
    TAMREL_FIELD(ChatMessage, followupSuggestion), TAMREL_FIELD(ChatMessage, followup),
    TAMREL_FIELD(ChatMessage, cards), TAMREL_FIELD(ChatMessage, handoff),
    TAMREL_FIELD(ChatMessage, review), TAMREL_FIELD(ChatMessage, feedbackRating));

constexpr auto liveFields = coding::fields(
    TAMREL_FIELD(LiveConversation, signal), TAMREL_FIELD(LiveConversation, waitSupported),
    TAMREL_FIELD(LiveConversation, messages), TAMREL_FIELD(LiveConversation, transientIds),
    TAMREL_FIELD(LiveConversation, requests), TAMREL_FIELD(LiveConversation, cursor),
    TAMREL_FIELD(LiveConversation, active));

constexpr auto outgoingFields = coding::fields(
    TAMREL_FIELD(Outgoing, id), TAMREL_FIELD(Outgoing, context), TAMREL_FIELD(Outgoing, text),
    TAMREL_FIELD(Outgoing, files), TAMREL_FIELD(Outgoing, replyTo));

}  // namespace

ChatAction ChatAction::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ChatAction>(d, json, chatActionFields);
}
boost::json::value ChatAction::encode() const {
  return coding::encodeRecord(*this, chatActionFields);
}
bool ChatAction::operator==(const ChatAction& o) const {
  return coding::equalRecords(*this, o, chatActionFields);
}
void ChatAction::hash(Hasher& h) const {
  coding::hashRecord(h, *this, chatActionFields);
}

ConversationHandoff ConversationHandoff::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ConversationHandoff>(d, json, handoffFields);
}
boost::json::value ConversationHandoff::encode() const {
  return coding::encodeRecord(*this, handoffFields);
}
bool ConversationHandoff::operator==(const ConversationHandoff& o) const {
  return coding::equalRecords(*this, o, handoffFields);
}
void ConversationHandoff::hash(Hasher& h) const {
  coding::hashRecord(h, *this, handoffFields);
}

HandoffRequest HandoffRequest::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<HandoffRequest>(d, json, handoffRequestFields);
}
boost::json::value HandoffRequest::encode() const {
  return coding::encodeRecord(*this, handoffRequestFields);
}
bool HandoffRequest::operator==(const HandoffRequest& o) const {
  return coding::equalRecords(*this, o, handoffRequestFields);
}

ActivityState ActivityState::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ActivityState>(d, json, activityFields);
}
boost::json::value ActivityState::encode() const {
  return coding::encodeRecord(*this, activityFields);
}
bool ActivityState::operator==(const ActivityState& o) const {
  return coding::equalRecords(*this, o, activityFields);
}
void ActivityState::hash(Hasher& h) const {
  coding::hashRecord(h, *this, activityFields);
}

ReplyReference ReplyReference::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ReplyReference>(d, json, replyFields);
}
boost::json::value ReplyReference::encode() const {
  return coding::encodeRecord(*this, replyFields);
}
bool ReplyReference::operator==(const ReplyReference& o) const {
  return coding::equalRecords(*this, o, replyFields);
}
void ReplyReference::hash(Hasher& h) const {
  coding::hashRecord(h, *this, replyFields);
}

ChatMessage ChatMessage::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ChatMessage>(d, json, chatMessageFields);
}
boost::json::value ChatMessage::encode() const {
  return coding::encodeRecord(*this, chatMessageFields);
}
bool ChatMessage::operator==(const ChatMessage& o) const {
  return coding::equalRecords(*this, o, chatMessageFields);
}
void ChatMessage::hash(Hasher& h) const {
  coding::hashRecord(h, *this, chatMessageFields);
}

LiveConversation LiveConversation::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<LiveConversation>(d, json, liveFields);
}

Outgoing Outgoing::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<Outgoing>(d, json, outgoingFields);
}
boost::json::value Outgoing::encode() const {
  return coding::encodeRecord(*this, outgoingFields);
}

}  // namespace tamrel
