#pragma once
// The agent work behind a conversation: its runs, activity events, plan and steps, the
// preparation of a step, delivered artifacts, request timings and specialist agents. The top
// record is WorkProgress, which a History page carries as `work`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"
#include "core/model/core_records.hpp"

namespace tamrel {

// The plan of the work.
struct WorkPlan {
  // One step of a plan. Its optional `id` is only a field, not an identity.
  struct Step {
    std::string title;
    std::string status;
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> evidence;
    std::optional<std::string> result;
    std::optional<std::string> evidenceState;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> scope;
    std::optional<std::string> workStatus;

    static Step decode(const coding::Decoder& decoder, const boost::json::value& json);
    boost::json::value encode() const;
    bool operator==(const Step& other) const;
  };

  std::string title;
  std::string summary;
  std::vector<Step> steps;
  double updated = 0;

  static WorkPlan decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkPlan& other) const;
};

// The preparation of a step of a run.
struct WorkPreparation {
  std::string id;
  double started = 0;
  std::string label;
  std::optional<std::string> stepId;
  std::optional<std::string> stepTitle;
  std::optional<std::string> description;

  static WorkPreparation decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkPreparation& other) const;
};

// What a run delivered.
struct WorkDelivery {
  // One delivered artifact.
  struct Artifact {
    std::string id;
    std::int64_t revision = 0;
    std::optional<std::string> title;
    std::string state;
    std::optional<std::int64_t> currentRevision;

    static constexpr auto identityField = &Artifact::id;
    static Artifact decode(const coding::Decoder& decoder, const boost::json::value& json);
    boost::json::value encode() const;
    bool operator==(const Artifact& other) const;
  };

  std::vector<Artifact> artifacts;
  std::string verification;
  std::string limitation;
  std::optional<double> recordedAt;

  static WorkDelivery decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkDelivery& other) const;
};

// One run of the work (`paused_at` and `paused_seconds` are snake_case on the wire).
struct WorkRun {
  std::optional<bool> snapshotOffline;
  std::string id;
  std::string context;
  std::string status;
  double started = 0;
  std::optional<double> finished;
  std::optional<std::string> message;
  std::optional<double> paused_at;
  std::optional<double> paused_seconds;
  std::optional<std::string> waitingFor;
  std::optional<std::string> currentAction;
  std::optional<WorkPlan> plan;
  std::optional<WorkPreparation> preparation;
  std::optional<std::string> activeRunId;
  std::optional<std::vector<std::string>> segments;
  std::optional<bool> elapsedOnly;
  std::optional<bool> processing;
  std::optional<bool> timerRunning;
  std::optional<double> elapsedSeconds;
  std::optional<double> observedAt;
  std::optional<double> freshUntil;
  std::optional<WorkDelivery> delivery;

  static constexpr auto identityField = &WorkRun::id;
  static WorkRun decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkRun& other) const;
};

// One activity event; `detail` is a free-form map whose null values are CardValue null.
struct WorkEvent {
  std::string id;
  std::string label;
  std::string status;
  double created = 0;
  double updated = 0;
  std::optional<std::string> run;
  std::optional<std::string> kind;
  std::optional<CardMap> detail;
  std::optional<std::string> segment;
  std::optional<std::string> requestId;

  static constexpr auto identityField = &WorkEvent::id;
  static WorkEvent decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkEvent& other) const;
};

// The timing of one request of the work.
struct WorkRequestTiming {
  std::string id;
  std::string kind;
  std::string status;
  double created = 0;
  double updated = 0;

  static WorkRequestTiming decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkRequestTiming& other) const;
};

// A specialist agent taking part in the work.
struct SpecialistAgent {
  std::string id;
  std::string team;
  std::string role;
  std::string assignment;
  std::string model;
  std::string effort;
  std::string status;
  std::string result;
  std::int64_t tokens = 0;
  std::string presentation;

  static constexpr auto identityField = &SpecialistAgent::id;
  static SpecialistAgent decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const SpecialistAgent& other) const;
};

// The work state of a conversation.
struct WorkProgress {
  std::vector<WorkRun> runs;
  std::vector<WorkEvent> activity;
  std::optional<WorkPlan> plan;
  std::optional<std::vector<WorkRequestTiming>> requests;
  std::optional<std::vector<SpecialistAgent>> subagents;

  static WorkProgress decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkProgress& other) const;
};

}  // namespace tamrel
