#include "core/model/history_records.hpp"

namespace tamrel {

using coding::Decoder;

namespace {

constexpr auto accessFields =
    coding::fields(TAMREL_FIELD(PhoneAccessRequest, kind), TAMREL_FIELD(PhoneAccessRequest, device),
                   TAMREL_FIELD(PhoneAccessRequest, name), TAMREL_FIELD(PhoneAccessRequest, reason),
                   TAMREL_FIELD(PhoneAccessRequest, tab));

constexpr auto questionFields =
    coding::fields(TAMREL_FIELD(WorkQuestion, id), TAMREL_FIELD(WorkQuestion, question),
                   TAMREL_FIELD(WorkQuestion, options), TAMREL_FIELD(WorkQuestion, status),
                   TAMREL_FIELD(WorkQuestion, answer), TAMREL_FIELD(WorkQuestion, created),
                   TAMREL_FIELD(WorkQuestion, answered), TAMREL_FIELD(WorkQuestion, expires),
                   TAMREL_FIELD(WorkQuestion, access), TAMREL_FIELD(WorkQuestion, transaction));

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

constexpr auto webSourceFields = coding::fields(
    TAMREL_FIELD(WebProjectSource, entry), TAMREL_FIELD(WebProjectSource, files),
    TAMREL_FIELD(WebProjectSource, revision), TAMREL_FIELD(WebProjectSource, displayRevision),
    TAMREL_FIELD(WebProjectSource, unchanged));

constexpr auto goalFields =
    coding::fields(TAMREL_FIELD(ConversationGoal, id), TAMREL_FIELD(ConversationGoal, objective),
                   TAMREL_FIELD(ConversationGoal, status), TAMREL_FIELD(ConversationGoal, budget),
                   TAMREL_FIELD(ConversationGoal, tokens), TAMREL_FIELD(ConversationGoal, turns),
                   TAMREL_FIELD(ConversationGoal, note));

constexpr auto historyFields = coding::fields(
    TAMREL_FIELD(History, revision), TAMREL_FIELD(History, unchanged), TAMREL_FIELD(History, goal),
    TAMREL_FIELD(History, projects), TAMREL_FIELD(History, questions),
    TAMREL_FIELD(History, consultations), TAMREL_FIELD(History, handoffs),
    TAMREL_FIELD(History, work), TAMREL_FIELD(History, messages), TAMREL_FIELD(History, requests),
    TAMREL_FIELD(History, online), TAMREL_FIELD(History, hasMore),
    TAMREL_FIELD(History, nextBefore), TAMREL_FIELD(History, persona));

constexpr auto commandFields =
    coding::fields(TAMREL_FIELD(SlashCommand, name), TAMREL_FIELD(SlashCommand, description),
                   TAMREL_FIELD(SlashCommand, usage));

constexpr auto catalogFields = coding::fields(TAMREL_FIELD(SlashCommandCatalog, commands));

constexpr auto resultFields = coding::fields(
    TAMREL_FIELD(SlashCommandResult, text), TAMREL_FIELD(SlashCommandResult, context),
    TAMREL_FIELD(SlashCommandResult, destination), TAMREL_FIELD(SlashCommandResult, confirmation),
    TAMREL_FIELD(SlashCommandResult, goal));

}  // namespace

PhoneAccessRequest PhoneAccessRequest::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<PhoneAccessRequest>(d, json, accessFields);
}
boost::json::value PhoneAccessRequest::encode() const {
  return coding::encodeRecord(*this, accessFields);
}
bool PhoneAccessRequest::operator==(const PhoneAccessRequest& o) const {
  return coding::equalRecords(*this, o, accessFields);
}

WorkQuestion WorkQuestion::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkQuestion>(d, json, questionFields);
}
boost::json::value WorkQuestion::encode() const {
  return coding::encodeRecord(*this, questionFields);
}
bool WorkQuestion::operator==(const WorkQuestion& o) const {
  return coding::equalRecords(*this, o, questionFields);
}

AIConsultation AIConsultation::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<AIConsultation>(d, json, consultationFields);
}
boost::json::value AIConsultation::encode() const {
  return coding::encodeRecord(*this, consultationFields);
}
bool AIConsultation::operator==(const AIConsultation& o) const {
  return coding::equalRecords(*this, o, consultationFields);
}

WebProject WebProject::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WebProject>(d, json, webProjectFields);
}
boost::json::value WebProject::encode() const {
  return coding::encodeRecord(*this, webProjectFields);
}
bool WebProject::operator==(const WebProject& o) const {
  return coding::equalRecords(*this, o, webProjectFields);
}

WebProjectFile WebProjectFile::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WebProjectFile>(d, json, webFileFields);
}

WebProjectSource WebProjectSource::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WebProjectSource>(d, json, webSourceFields);
}

ConversationGoal ConversationGoal::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<ConversationGoal>(d, json, goalFields);
}
boost::json::value ConversationGoal::encode() const {
  return coding::encodeRecord(*this, goalFields);
}
bool ConversationGoal::operator==(const ConversationGoal& o) const {
  return coding::equalRecords(*this, o, goalFields);
}

History History::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<History>(d, json, historyFields);
}
boost::json::value History::encode() const {
  return coding::encodeRecord(*this, historyFields);
}

SlashCommand SlashCommand::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<SlashCommand>(d, json, commandFields);
}

SlashCommandCatalog SlashCommandCatalog::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<SlashCommandCatalog>(d, json, catalogFields);
}

SlashCommandResult SlashCommandResult::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<SlashCommandResult>(d, json, resultFields);
}

}  // namespace tamrel
