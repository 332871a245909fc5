#pragma once
// What a conversation holds besides its messages and how it is paged: questions the assistant
// asks (with a request for a phone feature), consultations with a peer model, the conversation's
// web projects and their sources, its goal, one History page, and slash commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "core/model/message_records.hpp"
#include "core/model/work_run_records.hpp"

namespace tamrel {

// A request for access to a feature of the phone.
struct PhoneAccessRequest {
  std::string kind;
  std::string device;
  std::string name;
  std::string reason;
  std::optional<std::string> tab;

  static PhoneAccessRequest decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const PhoneAccessRequest& other) const;
};

// A question the assistant asks the user while working.
struct WorkQuestion {
  std::string id;
  std::string question;
  std::vector<std::string> options;
  std::string status;
  std::optional<std::string> answer;
  std::optional<double> created;
  std::optional<double> answered;
  std::optional<double> expires;
  std::optional<PhoneAccessRequest> access;
  std::optional<bool> transaction;

  static constexpr auto identityField = &WorkQuestion::id;
  static WorkQuestion decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WorkQuestion& other) const;
};

// A consultation with a peer model.
struct AIConsultation {
  std::string id;
  std::string peer;
  std::string direction;
  std::string purpose;
  std::string prompt;
  std::string digest;
  std::string status;
  double expires = 0;
  std::optional<std::string> result;

  static constexpr auto identityField = &AIConsultation::id;
  static AIConsultation decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const AIConsultation& other) const;
};

// A web project of a conversation.
struct WebProject {
  std::string id;
  std::string title;
  std::string entry;
  std::int64_t revision = 0;
  std::optional<bool> example;
  std::optional<std::int64_t> displayRevision;

  static constexpr auto identityField = &WebProject::id;
  static WebProject decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const WebProject& other) const;
};

// One source file of a web project. Decode-only.
struct WebProjectFile {
  std::string name;
  std::string text;

  static WebProjectFile decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The sources of a web project. Decode-only.
struct WebProjectSource {
  std::string entry;
  std::vector<WebProjectFile> files;
  std::optional<std::int64_t> revision;
  std::optional<std::int64_t> displayRevision;
  std::optional<bool> unchanged;

  static WebProjectSource decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The goal of a conversation.
struct ConversationGoal {
  std::string id;
  std::string objective;
  std::string status;
  std::optional<std::int64_t> budget;
  std::int64_t tokens = 0;
  std::int64_t turns = 0;
  std::string note;

  static constexpr auto identityField = &ConversationGoal::id;
  static ConversationGoal decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ConversationGoal& other) const;
};

// One page of a conversation's history. Even an `unchanged` page carries messages, requests and
// online.
struct History {
  std::optional<std::string> revision;
  std::optional<bool> unchanged;
  std::optional<ConversationGoal> goal;
  std::optional<std::vector<WebProject>> projects;
  std::optional<std::vector<WorkQuestion>> questions;
  std::optional<std::vector<AIConsultation>> consultations;
  std::optional<std::vector<HandoffRequest>> handoffs;
  std::optional<WorkProgress> work;
  std::vector<ChatMessage> messages;
  std::vector<RequestState> requests;
  bool online = false;
  std::optional<bool> hasMore;
  std::optional<std::string> nextBefore;
  std::optional<Persona> persona;

  static History decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
};

// One slash command; its name is its identity. Decode-only.
struct SlashCommand {
  std::string name;
  std::string description;
  std::string usage;

  static constexpr auto identityField = &SlashCommand::name;
  static SlashCommand decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The list of slash commands. Decode-only.
struct SlashCommandCatalog {
  std::vector<SlashCommand> commands;

  static SlashCommandCatalog decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// The result of running a slash command; its text is its identity. Decode-only.
struct SlashCommandResult {
  std::string text;
  std::optional<std::string> context;
  std::optional<std::string> destination;
  std::optional<bool> confirmation;
  std::optional<ConversationGoal> goal;

  static constexpr auto identityField = &SlashCommandResult::text;
  static SlashCommandResult decode(const coding::Decoder& decoder, const boost::json::value& json);
};

}  // namespace tamrel
