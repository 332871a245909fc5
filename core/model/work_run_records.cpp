/*
 * Pairs each agent-work record with a list of its members and hands it to TAMREL_CODING_* lines.
 * These give every record here decode, encode and equality, but no hash. The aliases Step and
 * Artifact stand for WorkPlan::Step and WorkDelivery::Artifact. Records nest from the inside out:
 * Step goes into WorkPlan, and Artifact into WorkDelivery. WorkPlan, WorkPreparation and
 * WorkDelivery go into WorkRun. WorkRun, WorkEvent, WorkRequestTiming, SpecialistAgent and
 * WorkPlan go into WorkProgress, which History carries as work. The macro lines run in that same
 * inner-to-outer order.
 */
#include "core/model/work_run_records.hpp"

namespace tamrel {

using Step = WorkPlan::Step;
using Artifact = WorkDelivery::Artifact;

namespace {

// All nine Step members, including the optional evidence and scope string vectors.
constexpr auto stepFields = coding::fields(
    TAMREL_FIELD(Step, title), TAMREL_FIELD(Step, status), TAMREL_FIELD(Step, id),
    TAMREL_FIELD(Step, evidence), TAMREL_FIELD(Step, result), TAMREL_FIELD(Step, evidenceState),
    TAMREL_FIELD(Step, kind), TAMREL_FIELD(Step, scope), TAMREL_FIELD(Step, workStatus));

// steps is a vector of Step, so WorkPlan's lines rely on Step's, which are defined first.
constexpr auto planFields =
    coding::fields(TAMREL_FIELD(WorkPlan, title), TAMREL_FIELD(WorkPlan, summary),
                   TAMREL_FIELD(WorkPlan, steps), TAMREL_FIELD(WorkPlan, updated));

constexpr auto preparationFields = coding::fields(
    TAMREL_FIELD(WorkPreparation, id), TAMREL_FIELD(WorkPreparation, started),
    TAMREL_FIELD(WorkPreparation, label), TAMREL_FIELD(WorkPreparation, stepId),
    TAMREL_FIELD(WorkPreparation, stepTitle), TAMREL_FIELD(WorkPreparation, description));

// revision is required and defaults to 0, while currentRevision is optional; both are listed
// separately.
constexpr auto artifactFields = coding::fields(
    TAMREL_FIELD(Artifact, id), TAMREL_FIELD(Artifact, revision), TAMREL_FIELD(Artifact, title),
    TAMREL_FIELD(Artifact, state), TAMREL_FIELD(Artifact, currentRevision));

// recordedAt is WorkDelivery's only optional member; artifacts reuses Artifact's lines.
constexpr auto deliveryFields =
    coding::fields(TAMREL_FIELD(WorkDelivery, artifacts), TAMREL_FIELD(WorkDelivery, verification),
                   TAMREL_FIELD(WorkDelivery, limitation), TAMREL_FIELD(WorkDelivery, recordedAt));

// All twenty-two WorkRun members, with snapshotOffline first as in the struct. plan, preparation
// and delivery pull in the three lists above.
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

// All ten WorkEvent members; run and segment hold plain strings rather than nested records.
constexpr auto eventFields = coding::fields(
    TAMREL_FIELD(WorkEvent, id), TAMREL_FIELD(WorkEvent, label), TAMREL_FIELD(WorkEvent, status),
    TAMREL_FIELD(WorkEvent, created), TAMREL_FIELD(WorkEvent, updated),
    TAMREL_FIELD(WorkEvent, run), TAMREL_FIELD(WorkEvent, kind), TAMREL_FIELD(WorkEvent, detail),
    TAMREL_FIELD(WorkEvent, segment), TAMREL_FIELD(WorkEvent, requestId));

// All five members are required; WorkProgress holds these records in its optional requests vector.
constexpr auto timingFields = coding::fields(
    TAMREL_FIELD(WorkRequestTiming, id), TAMREL_FIELD(WorkRequestTiming, kind),
    TAMREL_FIELD(WorkRequestTiming, status), TAMREL_FIELD(WorkRequestTiming, created),
    TAMREL_FIELD(WorkRequestTiming, updated));

// Ten SpecialistAgent members, with tokens the only number and defaulting to 0.
constexpr auto agentFields = coding::fields(
    TAMREL_FIELD(SpecialistAgent, id), TAMREL_FIELD(SpecialistAgent, team),
    TAMREL_FIELD(SpecialistAgent, role), TAMREL_FIELD(SpecialistAgent, assignment),
    TAMREL_FIELD(SpecialistAgent, model), TAMREL_FIELD(SpecialistAgent, effort),
    TAMREL_FIELD(SpecialistAgent, status), TAMREL_FIELD(SpecialistAgent, result),
    TAMREL_FIELD(SpecialistAgent, tokens), TAMREL_FIELD(SpecialistAgent, presentation));

// runs and activity are always-present vectors, while plan, requests and subagents are optional.
// Through these five members every list above is reached from here.
constexpr auto progressFields =
    coding::fields(TAMREL_FIELD(WorkProgress, runs), TAMREL_FIELD(WorkProgress, activity),
                   TAMREL_FIELD(WorkProgress, plan), TAMREL_FIELD(WorkProgress, requests),
                   TAMREL_FIELD(WorkProgress, subagents));

}  // namespace

// Every record in this file gets all three lines, so History's encode can encode its work member
// through WorkProgress and everything nested in it.
TAMREL_CODING_DECODE(Step, stepFields)
TAMREL_CODING_ENCODE(Step, stepFields)
TAMREL_CODING_EQUALITY(Step, stepFields)

TAMREL_CODING_DECODE(WorkPlan, planFields)
TAMREL_CODING_ENCODE(WorkPlan, planFields)
TAMREL_CODING_EQUALITY(WorkPlan, planFields)

TAMREL_CODING_DECODE(WorkPreparation, preparationFields)
TAMREL_CODING_ENCODE(WorkPreparation, preparationFields)
TAMREL_CODING_EQUALITY(WorkPreparation, preparationFields)

TAMREL_CODING_DECODE(Artifact, artifactFields)
TAMREL_CODING_ENCODE(Artifact, artifactFields)
TAMREL_CODING_EQUALITY(Artifact, artifactFields)

TAMREL_CODING_DECODE(WorkDelivery, deliveryFields)
TAMREL_CODING_ENCODE(WorkDelivery, deliveryFields)
TAMREL_CODING_EQUALITY(WorkDelivery, deliveryFields)

TAMREL_CODING_DECODE(WorkRun, runFields)
TAMREL_CODING_ENCODE(WorkRun, runFields)
TAMREL_CODING_EQUALITY(WorkRun, runFields)

TAMREL_CODING_DECODE(WorkEvent, eventFields)
TAMREL_CODING_ENCODE(WorkEvent, eventFields)
TAMREL_CODING_EQUALITY(WorkEvent, eventFields)

TAMREL_CODING_DECODE(WorkRequestTiming, timingFields)
TAMREL_CODING_ENCODE(WorkRequestTiming, timingFields)
TAMREL_CODING_EQUALITY(WorkRequestTiming, timingFields)

TAMREL_CODING_DECODE(SpecialistAgent, agentFields)
TAMREL_CODING_ENCODE(SpecialistAgent, agentFields)
TAMREL_CODING_EQUALITY(SpecialistAgent, agentFields)

TAMREL_CODING_DECODE(WorkProgress, progressFields)
TAMREL_CODING_ENCODE(WorkProgress, progressFields)
TAMREL_CODING_EQUALITY(WorkProgress, progressFields)

}  // namespace tamrel
