#pragma once
// The messages of a conversation: a chat message with everything that can hang off it, the live
// update of a conversation, and a message being sent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"
#include "core/model/conversation_records.hpp"
#include "core/model/core_records.hpp"
#include "core/model/review_image_records.hpp"

namespace tamrel {

// An action offered on a message.
struct ChatAction {
  std::string id;
  std::string label;
  std::optional<std::string> detail;

  static constexpr auto identityField = &ChatAction::id;
  static ChatAction decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ChatAction& other) const;
  void hash(coding::Hasher& hasher) const;
};

// A handoff shown on a message.
struct ConversationHandoff {
  std::optional<std::string> source;
  std::optional<std::string> project;
  std::string title;
  bool accessible = false;

  static ConversationHandoff decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ConversationHandoff& other) const;
  void hash(coding::Hasher& hasher) const;
};

// A handoff request of a conversation (its key `target_title` is snake_case on the wire).
struct HandoffRequest {
  std::string id;
  std::string target_title;
  std::string text;
  std::string digest;
  std::string status;

  static constexpr auto identityField = &HandoffRequest::id;
  static HandoffRequest decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const HandoffRequest& other) const;
};

// The activity stage of a message.
struct ActivityState {
  std::string stage;
  std::string title;
  std::string detail;

  static ActivityState decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ActivityState& other) const;
  void hash(coding::Hasher& hasher) const;
};

// The message that a message replies to.
struct ReplyReference {
  std::string id;
  std::string role;
  std::string content;
  std::vector<MediaFile> attachments;

  static constexpr auto identityField = &ReplyReference::id;
  static ReplyReference decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ReplyReference& other) const;
  void hash(coding::Hasher& hasher) const;
};

// One message of a conversation.
struct ChatMessage {
  std::string id;
  std::string role;
  std::string content;
  double created = 0;
  std::vector<MediaFile> attachments;
  std::vector<ChatAction> actions;
  bool transient = false;
  std::optional<ImageGeneration> imageGeneration;
  std::optional<ReplyReference> reply;
  std::optional<ActivityState> activity;
  std::optional<std::string> requestId;
  std::optional<bool> streaming;
  std::optional<std::string> followupSuggestion;
  std::optional<FollowupState> followup;
  std::optional<std::vector<WorkspaceCard>> cards;
  std::optional<ConversationHandoff> handoff;
  std::optional<MessageReviewState> review;
  std::optional<std::int64_t> feedbackRating;

  static constexpr auto identityField = &ChatMessage::id;
  static ChatMessage decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ChatMessage& other) const;
  void hash(coding::Hasher& hasher) const;
};

// A live update of a conversation. Decode-only.
struct LiveConversation {
  std::optional<std::string> signal;
  std::optional<bool> waitSupported;
  std::vector<ChatMessage> messages;
  std::vector<std::string> transientIds;
  std::vector<RequestState> requests;
  std::int64_t cursor = 0;
  bool active = false;

  static LiveConversation decode(const coding::Decoder& decoder, const boost::json::value& json);
};

// A message to send.
struct Outgoing {
  std::string id;
  std::string context;
  std::string text;
  std::vector<std::string> files;
  std::optional<std::string> replyTo;

  static constexpr auto identityField = &Outgoing::id;
  static Outgoing decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
};

}  // namespace tamrel
