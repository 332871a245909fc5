/*
 * Pairs each record declared in history_records.hpp with a list of its members and hands that list
 * to the TAMREL_CODING_* lines at the bottom. Those lines supply the decode, encode and equality
 * members that the header declares. Records held inside others have their own lines here.
 * PhoneAccessRequest sits in WorkQuestion, and ConversationGoal sits in both History and
 * SlashCommandResult. Those macro lines receive only the type and its list, so a member added to a
 * struct must also be added to its list.
 */
#include "core/model/history_records.hpp"

namespace tamrel {
namespace {

// All five PhoneAccessRequest members, in declaration order; the optional tab is listed just like
// the required strings.
constexpr auto accessFields =
    coding::fields(TAMREL_FIELD(PhoneAccessRequest, kind), TAMREL_FIELD(PhoneAccessRequest, device),
                   TAMREL_FIELD(PhoneAccessRequest, name), TAMREL_FIELD(PhoneAccessRequest, reason),
                   TAMREL_FIELD(PhoneAccessRequest, tab));

// Every WorkQuestion member, access included; access holds a PhoneAccessRequest, whose own three
// lines come first below.
constexpr auto questionFields =
    coding::fields(TAMREL_FIELD(WorkQuestion, id), TAMREL_FIELD(WorkQuestion, question),
                   TAMREL_FIELD(WorkQuestion, options), TAMREL_FIELD(WorkQuestion, status),
                   TAMREL_FIELD(WorkQuestion, answer), TAMREL_FIELD(WorkQuestion, created),
                   TAMREL_FIELD(WorkQuestion, answered), TAMREL_FIELD(WorkQuestion, expires),
                   TAMREL_FIELD(WorkQuestion, access), TAMREL_FIELD(WorkQuestion, transaction));

// All nine AIConsultation members; here expires is a plain double defaulting to 0, not optional as
// in WorkQuestion.
constexpr auto consultationFields =
    coding::fields(TAMREL_FIELD(AIConsultation, id), TAMREL_FIELD(AIConsultation, peer),
                   TAMREL_FIELD(AIConsultation, direction), TAMREL_FIELD(AIConsultation, purpose),
                   TAMREL_FIELD(AIConsultation, prompt), TAMREL_FIELD(AIConsultation, digest),
                   TAMREL_FIELD(AIConsultation, status), TAMREL_FIELD(AIConsultation, expires),
                   TAMREL_FIELD(AIConsultation, result));

constexpr auto webProjectFields =
    coding::fields(TAMREL_FIELD(WebProject, id), TAMREL_FIELD(WebProject, title),
                   TAMREL_FIELD(WebProject, entry), TAMREL_FIELD(WebProject, revision),
                   TAMREL_FIELD(WebProject, example), TAMREL_FIELD(WebProject, displayRevision));

constexpr auto webFileFields =
    coding::fields(TAMREL_FIELD(WebProjectFile, name), TAMREL_FIELD(WebProjectFile, text));

// files is a vector of WebProjectFile, so this record's decode line depends on WebProjectFile's,
// which sits just before it.
constexpr auto webSourceFields = coding::fields(
    TAMREL_FIELD(WebProjectSource, entry), TAMREL_FIELD(WebProjectSource, files),
    TAMREL_FIELD(WebProjectSource, revision), TAMREL_FIELD(WebProjectSource, displayRevision),
    TAMREL_FIELD(WebProjectSource, unchanged));

// ConversationGoal is held by History and SlashCommandResult, so this list also shapes the goal of
// both.
constexpr auto goalFields =
    coding::fields(TAMREL_FIELD(ConversationGoal, id), TAMREL_FIELD(ConversationGoal, objective),
                   TAMREL_FIELD(ConversationGoal, status), TAMREL_FIELD(ConversationGoal, budget),
                   TAMREL_FIELD(ConversationGoal, tokens), TAMREL_FIELD(ConversationGoal, turns),
                   TAMREL_FIELD(ConversationGoal, note));

// All fourteen History members. History gets decode and encode but no equality. Each record type
// it holds that is declared in these files has an encode line, including HandoffRequest,
// WorkProgress and ChatMessage.
constexpr auto historyFields = coding::fields(
    TAMREL_FIELD(History, revision), TAMREL_FIELD(History, unchanged), TAMREL_FIELD(History, goal),
    TAMREL_FIELD(History, projects), TAMREL_FIELD(History, questions),
    TAMREL_FIELD(History, consultations), TAMREL_FIELD(History, handoffs),
    TAMREL_FIELD(History, work), TAMREL_FIELD(History, messages), TAMREL_FIELD(History, requests),
    TAMREL_FIELD(History, online), TAMREL_FIELD(History, hasMore),
    TAMREL_FIELD(History, nextBefore), TAMREL_FIELD(History, persona));

// The slash command records are decode-only. commandFields also shapes each element of the
// catalog's commands vector.
constexpr auto commandFields =
    coding::fields(TAMREL_FIELD(SlashCommand, name), TAMREL_FIELD(SlashCommand, description),
                   TAMREL_FIELD(SlashCommand, usage));

constexpr auto catalogFields = coding::fields(TAMREL_FIELD(SlashCommandCatalog, commands));

constexpr auto resultFields = coding::fields(
    TAMREL_FIELD(SlashCommandResult, text), TAMREL_FIELD(SlashCommandResult, context),
    TAMREL_FIELD(SlashCommandResult, destination), TAMREL_FIELD(SlashCommandResult, confirmation),
    TAMREL_FIELD(SlashCommandResult, goal));

}  // namespace

// Each record gets lines only for the members its header declares. The first five records and
// ConversationGoal get all three, History gets decode and encode, and the rest get decode alone. A
// declared member left without its line fails to link wherever it is called.
TAMREL_CODING_DECODE(PhoneAccessRequest, accessFields)
TAMREL_CODING_ENCODE(PhoneAccessRequest, accessFields)
TAMREL_CODING_EQUALITY(PhoneAccessRequest, accessFields)

TAMREL_CODING_DECODE(WorkQuestion, questionFields)
TAMREL_CODING_ENCODE(WorkQuestion, questionFields)
TAMREL_CODING_EQUALITY(WorkQuestion, questionFields)

TAMREL_CODING_DECODE(AIConsultation, consultationFields)
TAMREL_CODING_ENCODE(AIConsultation, consultationFields)
TAMREL_CODING_EQUALITY(AIConsultation, consultationFields)

TAMREL_CODING_DECODE(WebProject, webProjectFields)
TAMREL_CODING_ENCODE(WebProject, webProjectFields)
TAMREL_CODING_EQUALITY(WebProject, webProjectFields)

TAMREL_CODING_DECODE(WebProjectFile, webFileFields)

TAMREL_CODING_DECODE(WebProjectSource, webSourceFields)

TAMREL_CODING_DECODE(ConversationGoal, goalFields)
TAMREL_CODING_ENCODE(ConversationGoal, goalFields)
TAMREL_CODING_EQUALITY(ConversationGoal, goalFields)

TAMREL_CODING_DECODE(History, historyFields)
TAMREL_CODING_ENCODE(History, historyFields)

TAMREL_CODING_DECODE(SlashCommand, commandFields)

TAMREL_CODING_DECODE(SlashCommandCatalog, catalogFields)

TAMREL_CODING_DECODE(SlashCommandResult, resultFields)

}  // namespace tamrel
