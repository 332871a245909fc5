#pragma once
// The workspace runtime's screen-sharing endpoints, as the service double's runtime:
//
//   GET  /api/mobile/v1/phone/screen/current  {"session": {id, context, expires, updated,
//                                             sequence}} or {"session": null}
//   POST /api/mobile/v1/phone/screen/frame    {"id", "sequence", "jpeg" (Base64)}: decodes the
//                                             JPEG, records it, answers {"accepted": true}
//   POST /api/mobile/v1/phone/screen/stop     {"id"}: ends the session, answers {"stopped": true}
//
// Every other request goes to the fallback runtime (404 {"error": "Not found"} without one).
// A frame is refused, and recorded as refused, when its body is not a JSON object of those keys
// (400), its session is not the prepared one (404), the session has expired (410), its number
// is not above the last one received (409), or its JPEG does not decode (400).
//
//   ScreenShareRuntime screen;
//   screen.prepare({.id = "screen-1", .context = "ABC123", .expires = now + 300, ...});
//   service.setRuntime(screen.runtime());
//
// Runs on the double's loop; prepare, set knobs and read the records from that loop's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/service_double/service_double.hpp"

namespace tamrel {

struct ScreenShareSession {
  std::string id;
  std::string context;
  double expires = 0;
  double updated = 0;
  std::int64_t sequence = 0;
};

// A frame that the runtime received: its session, number, JPEG size and decoded picture size,
// or why it was refused.
struct ScreenShareFrame {
  std::string session;
  std::int64_t sequence = 0;
  std::size_t jpegBytes = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  int status = 200;
  std::string refusal;  // the error text when status is not 200
};

struct ScreenShareKnobs {
  // The next this many frames are answered with `failStatus` (and not recorded as received).
  int failFrames = 0;
  unsigned failStatus = 503;
  // When set, accepted frames are answered with this body instead of {"accepted": true}.
  std::optional<std::string> frameAnswer;
  // When set, GET "phone/screen/current" answers this status with {"error": ...}.
  std::optional<unsigned> currentStatus;
};

class ScreenShareRuntime {
 public:
  explicit ScreenShareRuntime(Runtime fallback = {});

  // The runtime to hand to ServiceDouble::setRuntime. It shares this object's state.
  Runtime runtime() const;

  // Prepares `session` (replacing any), or none.
  void prepare(std::optional<ScreenShareSession> session);
  std::optional<ScreenShareSession> session() const;
  ScreenShareKnobs& knobs();

  // Every frame request, in order, refused ones included.
  std::vector<ScreenShareFrame> frames() const;
  // Frames received and decoded.
  std::vector<ScreenShareFrame> acceptedFrames() const;
  // Session identifiers of the stop requests, in order.
  std::vector<std::string> stops() const;
  int currentRequests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
