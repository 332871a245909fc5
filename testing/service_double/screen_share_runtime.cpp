/*
 * Implements the screen-share runtime on one shared State that holds the prepared session, the
 * knobs and the records. The Runtime lambda returned by runtime() captures the same shared_ptr, so
 * the test-side accessors see whatever requests changed. Requests under the screen prefix are
 * dispatched by action and method to current, frame or stop. Everything else, including a known
 * action with the wrong method, goes to the fallback or gets a 404. frame checks the body, the
 * failFrames knob, the session, its expiry, the ordering and the JPEG decoding in turn, and
 * records every attempt with its outcome.
 */
#include "testing/service_double/screen_share_runtime.hpp"

#include <exception>
#include <utility>

#include <boost/json/object.hpp>

#include "platform/clock/clock.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/imaging/jpeg.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

constexpr std::string_view prefix = "/api/mobile/v1/phone/screen/";

}  // namespace

// State is held by shared_ptr so that copies of the runtime closure keep it alive independently of
// the ScreenShareRuntime object.
struct ScreenShareRuntime::State {
  Runtime fallback;
  std::optional<ScreenShareSession> session;
  ScreenShareKnobs knobs;
  std::vector<ScreenShareFrame> frames;
  std::vector<std::string> stops;
  int currentRequests = 0;

  // The request is counted before the currentStatus knob is checked, so refused polls also appear
  // in currentRequests.
  RuntimeResponse current() {
    ++currentRequests;
    if (knobs.currentStatus)
      return RuntimeResponse::failure(static_cast<int>(*knobs.currentStatus), "Unavailable");
    if (!session) return RuntimeResponse::withJSON(200, boost::json::object{{"session", nullptr}});
    return RuntimeResponse::withJSON(
        200,
        boost::json::object{{"session", boost::json::object{{"id", session->id},
                                                            {"context", session->context},
                                                            {"expires", session->expires},
                                                            {"updated", session->updated},
                                                            {"sequence", session->sequence}}}});
  }

  // The frame is taken by value so that fields already filled in, such as session and sequence,
  // stay in the record along with the refusal status and reason.
  RuntimeResponse refuse(ScreenShareFrame frame, int status, std::string_view why) {
    frame.status = status;
    frame.refusal = std::string(why);
    frames.push_back(std::move(frame));
    return RuntimeResponse::failure(status, why);
  }

  RuntimeResponse frame(const std::string& body) {
    ScreenShareFrame frame;
    std::optional<boost::json::object> request = jsonObjectBody(body);
    // Frames refused before their fields parse are recorded with an empty session and sequence 0.
    if (!request) return refuse(frame, 400, "Invalid frame");
    std::optional<std::string_view> id, jpegText;
    std::optional<std::int64_t> sequence;
    if (auto* v = request->if_contains("id")) id = json::asString(*v);
    if (auto* v = request->if_contains("sequence")) sequence = json::asInt64(*v);
    if (auto* v = request->if_contains("jpeg")) jpegText = json::asString(*v);
    if (!id || !sequence || !jpegText) return refuse(frame, 400, "Invalid frame");
    frame.session = std::string(*id);
    frame.sequence = *sequence;
    // failFrames is consumed only by frames whose fields parsed. It is checked before the session,
    // so such a frame is refused even for an unknown session. The frame is still recorded with
    // failStatus, and acceptedFrames leaves it out.
    if (knobs.failFrames > 0) {
      --knobs.failFrames;
      return refuse(frame, static_cast<int>(knobs.failStatus), "Frame not received");
    }
    if (!session || session->id != *id) return refuse(frame, 404, "Unknown screen session");
    // A frame arriving exactly at the expiry time is refused, because only now strictly before
    // expires passes.
    if (!(clock::now() < session->expires)) return refuse(frame, 410, "Screen session expired");
    // Sequence numbers must strictly increase. With a stored sequence of 5, frame 5 gets 409, and
    // frame 6 is accepted later and raises the stored value to 6.
    if (*sequence <= session->sequence) return refuse(frame, 409, "Stale frame");
    std::optional<std::vector<std::uint8_t>> jpeg = base64Decode(*jpegText);
    if (!jpeg) return refuse(frame, 400, "Invalid frame");
    // jpegBytes is set before decoding, so a JPEG that fails to decode is still recorded with its
    // byte size.
    frame.jpegBytes = jpeg->size();
    std::optional<PixelBuffer> picture = decodeJPEG(*jpeg);
    if (!picture) return refuse(frame, 400, "Invalid JPEG");
    frame.width = picture->width();
    frame.height = picture->height();
    // Only a fully accepted frame advances the session's sequence; refused frames never move it.
    session->sequence = *sequence;
    frames.push_back(std::move(frame));
    // frameAnswer is sent verbatim under a JSON content type; its text is not checked.
    if (knobs.frameAnswer)
      return RuntimeResponse{200, {{"Content-Type", "application/json"}}, *knobs.frameAnswer};
    return RuntimeResponse::withJSON(200, boost::json::object{{"accepted", true}});
  }

  RuntimeResponse stop(const std::string& body) {
    std::optional<boost::json::object> request = jsonObjectBody(body);
    std::optional<std::string_view> id;
    if (request)
      if (auto* v = request->if_contains("id")) id = json::asString(*v);
    if (!id) return RuntimeResponse::failure(400, "Invalid stop");
    // Every stop that has an id is recorded before the session check, including stops for unknown
    // sessions.
    stops.emplace_back(*id);
    if (!session || session->id != *id)
      return RuntimeResponse::failure(404, "Unknown screen session");
    // A matching stop clears the session, so later frames get 404 and current answers {"session":
    // null}.
    session.reset();
    return RuntimeResponse::withJSON(200, boost::json::object{{"stopped", true}});
  }
};

ScreenShareRuntime::ScreenShareRuntime(Runtime fallback) : state_(std::make_shared<State>()) {
  state_->fallback = std::move(fallback);
}

Runtime ScreenShareRuntime::runtime() const {
  return [state = state_](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    std::string_view path = request.path;
    // The action is the whole remainder of the path after the prefix, so "current/x" does not
    // match and falls through.
    if (path.starts_with(prefix)) {
      std::string_view action = path.substr(prefix.size());
      if (action == "current" && request.method == "GET") co_return state->current();
      if (action == "frame" && request.method == "POST") co_return state->frame(request.body);
      if (action == "stop" && request.method == "POST") co_return state->stop(request.body);
    }
    // Unmatched requests, including wrong methods on the screen actions, go to the fallback when
    // one is set.
    if (state->fallback) co_return co_await state->fallback(std::move(request));
    co_return RuntimeResponse::failure(404, "Not found");
  };
}

void ScreenShareRuntime::prepare(std::optional<ScreenShareSession> session) {
  state_->session = std::move(session);
}

std::optional<ScreenShareSession> ScreenShareRuntime::session() const {
  return state_->session;
}

ScreenShareKnobs& ScreenShareRuntime::knobs() {
  return state_->knobs;
}

std::vector<ScreenShareFrame> ScreenShareRuntime::frames() const {
  return state_->frames;
}

// Accepted means status 200. Frames refused by failFrames carry failStatus and are left out unless
// that status is 200.
std::vector<ScreenShareFrame> ScreenShareRuntime::acceptedFrames() const {
  std::vector<ScreenShareFrame> accepted;
  for (const auto& frame : state_->frames)
    if (frame.status == 200) accepted.push_back(frame);
  return accepted;
}

std::vector<std::string> ScreenShareRuntime::stops() const {
  return state_->stops;
}

int ScreenShareRuntime::currentRequests() const {
  return state_->currentRequests;
}

}  // namespace tamrel
