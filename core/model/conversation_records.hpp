#pragma once
// A conversation of the workspace and what hangs off it: its privacy setting, the files attached
// to it and the state of a request made in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/coding.hpp"

namespace tamrel {

// The decoder user-info key under which a caller names the conversation that every MediaFile of
// the decoded answer belongs to.
inline constexpr std::string_view mediaContextKey = "tamrel.mediaContext";

// The privacy setting of a conversation.
struct ConversationPrivacy {
  // A project that the setting comes from.
  struct Project {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> kind;

    static constexpr auto identityField = &Project::id;
    static Project decode(const coding::Decoder& decoder, const boost::json::value& json);
    boost::json::value encode() const;
    bool operator==(const Project& other) const;
    void hash(coding::Hasher& hasher) const;
  };

  std::string mode;  // "standard", "e2ee", ...
  std::optional<std::int64_t> revision;
  std::optional<bool> inherited;
  std::optional<std::vector<Project>> projects;
  std::optional<bool> canChange;
  std::optional<bool> standardTransportAvailable;

  static ConversationPrivacy decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const ConversationPrivacy& other) const;
  void hash(coding::Hasher& hasher) const;
};

// One conversation as the conversation list shows it; `id` is its code in "contexts/<code>/...".
struct Conversation {
  std::optional<std::string> studioKind;
  std::optional<bool> backgroundTask;
  std::optional<bool> voiceAssistant;
  std::optional<ConversationPrivacy> privacy;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> origin;
  std::optional<std::string> peer;
  std::string id;
  std::string title;
  double updated = 0;
  bool archived = false;
  std::optional<bool> pinned;
  std::optional<bool> deleting;
  std::optional<bool> active;
  std::optional<bool> processing;

  static constexpr auto identityField = &Conversation::id;
  static Conversation decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const Conversation& other) const;
  void hash(coding::Hasher& hasher) const;
};

// A file attached to or uploaded into a conversation.
//
// Its decoder reads generationId and generationCreated before the other fields, then chooses
// `context`: the text under the decoder's mediaContextKey when there is one (any other kind of
// value there is ignored), else the JSON's own `context`, else the six characters after
// "history-" when `id` matches ^history-[A-Z0-9]{6}-, else none.
struct MediaFile {
  std::string id;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> generationId;
  std::optional<double> generationCreated;
  std::optional<std::string> privatePath;
  std::optional<std::string> context;

  static constexpr auto identityField = &MediaFile::id;
  static MediaFile decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const MediaFile& other) const;
  void hash(coding::Hasher& hasher) const;
};

// A follow-up stage with its time.
struct FollowupState {
  std::string stage;
  double at = 0;

  static FollowupState decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const FollowupState& other) const;
  void hash(coding::Hasher& hasher) const;
};

// The state of one request made in a conversation.
struct RequestState {
  std::optional<bool> snapshotOffline;
  std::string id;
  std::string status;
  std::optional<std::string> error;
  std::optional<FollowupState> followup;

  static constexpr auto identityField = &RequestState::id;
  static RequestState decode(const coding::Decoder& decoder, const boost::json::value& json);
  boost::json::value encode() const;
  bool operator==(const RequestState& other) const;
};

}  // namespace tamrel
