#include "core/model/work_run_records.hpp"

namespace tamrel {

using coding::Decoder;
using Step = WorkPlan::Step;
using Artifact = WorkDelivery::Artifact;

namespace {

constexpr auto stepFields = coding::fields(
    TAMREL_FIELD(Step, title), TAMREL_FIELD(Step, status), TAMREL_FIELD(Step, id),
    TAMREL_FIELD(Step, evidence), TAMREL_FIELD(Step, result), TAMREL_FIELD(Step, evidenceState),
    TAMREL_FIELD(Step, kind), TAMREL_FIELD(Step, scope), TAMREL_FIELD(Step, workStatus));

constexpr auto planFields =
    coding::fields(TAMREL_FIELD(WorkPlan, title), TAMREL_FIELD(WorkPlan, summary),
                   TAMREL_FIELD(WorkPlan, steps), TAMREL_FIELD(WorkPlan, updated));

constexpr auto preparationFields = coding::fields(
    TAMREL_FIELD(WorkPreparation, id), TAMREL_FIELD(WorkPreparation, started),
    TAMREL_FIELD(WorkPreparation, label), TAMREL_FIELD(WorkPreparation, stepId),
    TAMREL_FIELD(WorkPreparation, stepTitle), TAMREL_FIELD(WorkPreparation, description));

constexpr auto artifactFields = coding::fields(
    TAMREL_FIELD(Artifact, id), TAMREL_FIELD(Artifact, revision), TAMREL_FIELD(Artifact, title),
    TAMREL_FIELD(Artifact, state), TAMREL_FIELD(Artifact, currentRevision));

constexpr auto deliveryFields =
    coding::fields(TAMREL_FIELD(WorkDelivery, artifacts), TAMREL_FIELD(WorkDelivery, verification),
                   TAMREL_FIELD(WorkDelivery, limitation), TAMREL_FIELD(WorkDelivery, recordedAt));

constexpr auto runFields =
    coding::fields(TAMREL_FIELD(WorkRun, snapshotOffline), TAMREL_FIELD(WorkRun, id),
                   TAMREL_FIELD(WorkRun, context), TAMREL_FIELD(WorkRun, status),
                   TAMREL_FIELD(WorkRun, started), TAMREL_FIELD(WorkRun, finished),
                   TAMREL_FIELD(WorkRun, message), TAMREL_FIELD(WorkRun, paused_at),
                   TAMREL_FIELD(WorkRun, paused_seconds), TAMREL_FIELD(WorkRun, waitingFor),
                   TAMREL_FIELD(WorkRun, currentAction), TAMREL_FIELD(WorkRun, plan),
                   TAMREL_FIELD(WorkRun, preparation), TAMREL_FIELD(WorkRun, activeRunId),
                   TAMREL_FIELD(WorkRun, segments), TAMREL_FIELD(WorkRun, elapsedOnly),
                   TAMREL_FIELD(WorkRun, processing), TAMREL_FIELD(WorkRun, timerRunning),
                   TAMREL_FIELD(WorkRun, elapsedSeconds), TAMREL_FIELD(WorkRun, observedAt),
                   TAMREL_FIELD(WorkRun, freshUntil), TAMREL_FIELD(WorkRun, delivery));

constexpr auto eventFields = coding::fields(
    TAMREL_FIELD(WorkEvent, id), TAMREL_FIELD(WorkEvent, label), TAMREL_FIELD(WorkEvent, status),
    TAMREL_FIELD(WorkEvent, created), TAMREL_FIELD(WorkEvent, updated),
    TAMREL_FIELD(WorkEvent, run), TAMREL_FIELD(WorkEvent, kind), TAMREL_FIELD(WorkEvent, detail),
    TAMREL_FIELD(WorkEvent, segment), TAMREL_FIELD(WorkEvent, requestId));

constexpr auto timingFields = coding::fields(
    TAMREL_FIELD(WorkRequestTiming, id), TAMREL_FIELD(WorkRequestTiming, kind),
    TAMREL_FIELD(WorkRequestTiming, status), TAMREL_FIELD(WorkRequestTiming, created),
    TAMREL_FIELD(WorkRequestTiming, updated));

constexpr auto agentFields = coding::fields(
    TAMREL_FIELD(SpecialistAgent, id), TAMREL_FIELD(SpecialistAgent, team),
    TAMREL_FIELD(SpecialistAgent, role), TAMREL_FIELD(SpecialistAgent, assignment),
    TAMREL_FIELD(SpecialistAgent, model), TAMREL_FIELD(SpecialistAgent, effort),
    TAMREL_FIELD(SpecialistAgent, status), TAMREL_FIELD(SpecialistAgent, result),
    TAMREL_FIELD(SpecialistAgent, tokens), TAMREL_FIELD(SpecialistAgent, presentation));

constexpr auto progressFields =
    coding::fields(TAMREL_FIELD(WorkProgress, runs), TAMREL_FIELD(WorkProgress, activity),
                   TAMREL_FIELD(WorkProgress, plan), TAMREL_FIELD(WorkProgress, requests),
                   TAMREL_FIELD(WorkProgress, subagents));

}  // namespace

Step Step::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<Step>(d, json, stepFields);
}
boost::json::value Step::encode() const {
  return coding::encodeRecord(*this, stepFields);
}
bool Step::operator==(const Step& o) const {
  return coding::equalRecords(*this, o, stepFields);
}

WorkPlan WorkPlan::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkPlan>(d, json, planFields);
}
boost::json::value WorkPlan::encode() const {
  return coding::encodeRecord(*this, planFields);
}
bool WorkPlan::operator==(const WorkPlan& o) const {
  return coding::equalRecords(*this, o, planFields);
}

WorkPreparation WorkPreparation::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkPreparation>(d, json, preparationFields);
}
boost::json::value WorkPreparation::encode() const {
  return coding::encodeRecord(*this, preparationFields);
}
bool WorkPreparation::operator==(const WorkPreparation& o) const {
  return coding::equalRecords(*this, o, preparationFields);
}

Artifact Artifact::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<Artifact>(d, json, artifactFields);
}
boost::json::value Artifact::encode() const {
  return coding::encodeRecord(*this, artifactFields);
}
bool Artifact::operator==(const Artifact& o) const {
  return coding::equalRecords(*this, o, artifactFields);
}

WorkDelivery WorkDelivery::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkDelivery>(d, json, deliveryFields);
}
boost::json::value WorkDelivery::encode() const {
  return coding::encodeRecord(*this, deliveryFields);
}
bool WorkDelivery::operator==(const WorkDelivery& o) const {
  return coding::equalRecords(*this, o, deliveryFields);
}

WorkRun WorkRun::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkRun>(d, json, runFields);
}
boost::json::value WorkRun::encode() const {
  return coding::encodeRecord(*this, runFields);
}
bool WorkRun::operator==(const WorkRun& o) const {
  return coding::equalRecords(*this, o, runFields);
}

WorkEvent WorkEvent::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkEvent>(d, json, eventFields);
}
boost::json::value WorkEvent::encode() const {
  return coding::encodeRecord(*this, eventFields);
}
bool WorkEvent::operator==(const WorkEvent& o) const {
  return coding::equalRecords(*this, o, eventFields);
}

WorkRequestTiming WorkRequestTiming::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkRequestTiming>(d, json, timingFields);
}
boost::json::value WorkRequestTiming::encode() const {
  return coding::encodeRecord(*this, timingFields);
}
bool WorkRequestTiming::operator==(const WorkRequestTiming& o) const {
  return coding::equalRecords(*this, o, timingFields);
}

SpecialistAgent SpecialistAgent::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<SpecialistAgent>(d, json, agentFields);
}
boost::json::value SpecialistAgent::encode() const {
  return coding::encodeRecord(*this, agentFields);
}
bool SpecialistAgent::operator==(const SpecialistAgent& o) const {
  return coding::equalRecords(*this, o, agentFields);
}

WorkProgress WorkProgress::decode(const Decoder& d, const boost::json::value& json) {
  return coding::decodeRecord<WorkProgress>(d, json, progressFields);
}
boost::json::value WorkProgress::encode() const {
  return coding::encodeRecord(*this, progressFields);
}
bool WorkProgress::operator==(const WorkProgress& o) const {
  return coding::equalRecords(*this, o, progressFields);
}

}  // namespace tamrel
