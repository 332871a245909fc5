/*
 * Pairs each message record from message_records.hpp with a list of its members and passes that
 * list to the TAMREL_CODING_* lines that supply the declared members. ChatMessage gets a hash
 * line, and so do the four records declared here that it holds: ChatAction, ConversationHandoff,
 * ActivityState and ReplyReference. HandoffRequest is held by History rather than by a message and
 * gets no hash. LiveConversation is decode-only, and Outgoing has decode and encode without
 * equality.
 */
#include "core/model/message_records.hpp"

namespace tamrel {
namespace {

// All three ChatAction members, detail included; ChatMessage's actions vector is made of these.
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

// All eighteen ChatMessage members in declaration order. One list drives decode, encode, equality
// and hash, so a member left out here is missed by all four. imageGeneration and review hold
// records that get their hash lines in review_image_records.cpp.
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

// LiveConversation's decode reuses ChatMessage's decode for messages; transientIds stay plain
// strings.
constexpr auto liveFields = coding::fields(
    TAMREL_FIELD(LiveConversation, signal), TAMREL_FIELD(LiveConversation, waitSupported),
    TAMREL_FIELD(LiveConversation, messages), TAMREL_FIELD(LiveConversation, transientIds),
    TAMREL_FIELD(LiveConversation, requests), TAMREL_FIELD(LiveConversation, cursor),
    TAMREL_FIELD(LiveConversation, active));

// Outgoing is encoded to be sent, and the same list also feeds its decode line.
constexpr auto outgoingFields = coding::fields(
    TAMREL_FIELD(Outgoing, id), TAMREL_FIELD(Outgoing, context), TAMREL_FIELD(Outgoing, text),
    TAMREL_FIELD(Outgoing, files), TAMREL_FIELD(Outgoing, replyTo));

}  // namespace

// Hash lines appear only where the header declares hash. ChatAction, ConversationHandoff,
// ActivityState and ReplyReference are all held by ChatMessage, whose own equality and hash lines
// cover them.
TAMREL_CODING_DECODE(ChatAction, chatActionFields)
TAMREL_CODING_ENCODE(ChatAction, chatActionFields)
TAMREL_CODING_EQUALITY(ChatAction, chatActionFields)
TAMREL_CODING_HASH(ChatAction, chatActionFields)

TAMREL_CODING_DECODE(ConversationHandoff, handoffFields)
TAMREL_CODING_ENCODE(ConversationHandoff, handoffFields)
TAMREL_CODING_EQUALITY(ConversationHandoff, handoffFields)
TAMREL_CODING_HASH(ConversationHandoff, handoffFields)

TAMREL_CODING_DECODE(HandoffRequest, handoffRequestFields)
TAMREL_CODING_ENCODE(HandoffRequest, handoffRequestFields)
TAMREL_CODING_EQUALITY(HandoffRequest, handoffRequestFields)

TAMREL_CODING_DECODE(ActivityState, activityFields)
TAMREL_CODING_ENCODE(ActivityState, activityFields)
TAMREL_CODING_EQUALITY(ActivityState, activityFields)
TAMREL_CODING_HASH(ActivityState, activityFields)

TAMREL_CODING_DECODE(ReplyReference, replyFields)
TAMREL_CODING_ENCODE(ReplyReference, replyFields)
TAMREL_CODING_EQUALITY(ReplyReference, replyFields)
TAMREL_CODING_HASH(ReplyReference, replyFields)

TAMREL_CODING_DECODE(ChatMessage, chatMessageFields)
TAMREL_CODING_ENCODE(ChatMessage, chatMessageFields)
TAMREL_CODING_EQUALITY(ChatMessage, chatMessageFields)
TAMREL_CODING_HASH(ChatMessage, chatMessageFields)

TAMREL_CODING_DECODE(LiveConversation, liveFields)

TAMREL_CODING_DECODE(Outgoing, outgoingFields)
TAMREL_CODING_ENCODE(Outgoing, outgoingFields)

}  // namespace tamrel
