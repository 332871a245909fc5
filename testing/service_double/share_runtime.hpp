#pragma once
// The workspace runtime's conversation endpoints that the share extension uses, as the service
// double's runtime:
//
//   GET  /api/mobile/v1/session                   the session {token, online, maxUploadBytes,
//   name},
//                                                 unless a fallback runtime was given
//   GET  /api/mobile/v1/contexts                  the conversations, in the order they were added,
//                                                 each with "privacy": {"mode": "e2ee"}
//   POST /api/mobile/v1/contexts                  {"requestId"}: creates a conversation, or answers
//                                                 the one already created under that requestId
//   POST /api/mobile/v1/contexts/<code>/uploads   raw bytes named by "X-Filename": a media file
//   POST /api/mobile/v1/contexts/<code>/messages  {"requestId", "text", "files"}: a message, or
//                                                 the state of the one already posted under that
//                                                 requestId in that conversation
//
// Every other request goes to the fallback runtime (404 {"error": "Not found"} without one).
// Uploads carry no request identifier, so a repeated upload is stored again: the request log
// shows whether a client repeated one. A message naming files that were not uploaded to its
// conversation is refused (400), as is a request for an unknown conversation (404).
//
//   ShareRuntime share(screen.runtime());
//   share.addConversation({.id = "K7Q2ZD", .title = "Spring retreat"});
//   service.setRuntime(share.runtime());
//
// Runs on the double's loop; add conversations, set knobs and read the records from that loop's
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "testing/service_double/service_double.hpp"

namespace tamrel {

struct ShareConversation {
  std::string id;
  std::string title;
  bool archived = false;
  std::optional<bool> deleting{};
  double updated = 0;
};

// One request that the runtime answered or failed, in arrival order.
struct ShareRequest {
  std::string method;
  std::string path;       // below "/api/mobile/v1/"
  std::string requestId;  // of a creation or a message
  std::string filename;   // of an upload, percent-decoded
  std::size_t bytes = 0;  // of an upload
  int status = 200;
  bool answerLost = false;  // the work was done, the client got a failure
};

struct ShareUpload {
  std::string id;
  std::string context;
  std::string name;
  std::string bytes;
};

struct ShareMessage {
  std::string context;
  std::string requestId;
  std::string text;
  std::vector<std::string> files;
};

struct ShareKnobs {
  // The uploads with these 1-based numbers (counted over every upload received) are refused
  // with `failStatus` and not stored.
  std::vector<int> failUploads;
  unsigned failStatus = 503;
  // The next creation, upload or message does its work, but its answer is lost: the client
  // gets `lostStatus` {"error": "The connection was lost."} instead.
  bool loseCreation = false;
  bool loseUpload = false;
  bool loseMessage = false;
  unsigned lostStatus = 502;
  // When set, GET "contexts" (or "session") answers this status with {"error": ...}.
  std::optional<unsigned> listStatus;
  std::optional<unsigned> sessionStatus;
  // When set, a creation answers this conversation id in place of the new one's.
  std::optional<std::string> createdID;
  // Answers of GET "contexts" wait this long (to see the page while it loads).
  std::chrono::milliseconds listDelay{0};
  std::chrono::milliseconds sendDelay{0};  // each creation, upload and message
};

class ShareRuntime {
 public:
  explicit ShareRuntime(Runtime fallback = {});

  // The runtime to hand to ServiceDouble::setRuntime. It shares this object's state.
  Runtime runtime() const;

  void addConversation(ShareConversation conversation);
  ShareKnobs& knobs();

  std::vector<ShareRequest> requests() const;
  std::vector<ShareConversation> conversations() const;
  // The answer of GET "contexts": every conversation, end-to-end encrypted, in order.
  boost::json::array listing() const;
  std::vector<ShareUpload> uploads() const;
  std::vector<ShareMessage> messages() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
