/*
 * Simulates the workspace runtime's conversation endpoints in memory for share-extension tests.
 * runtime() returns a coroutine handler that strips the API prefix, waits any configured delay,
 * and dispatches to State. State validates each request, changes its vectors of conversations,
 * uploads and messages, and appends a ShareRequest record whether it answers or refuses. The
 * handler and the ShareRuntime share one State through a shared_ptr, so knobs set and records read
 * on the ShareRuntime apply to a handler already handed out. Unrecognised requests go to the
 * fallback runtime or get a 404.
 */
#include "testing/service_double/share_runtime.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/encoding/percent_encoding.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace {

// Only paths starting with this prefix are considered; the remainder becomes the route matched
// below and logged as ShareRequest::path.
constexpr std::string_view prefix = "/api/mobile/v1/";

// A missing key and a non-string value both give nullopt, which callers treat as an invalid body.
std::optional<std::string> stringField(const boost::json::object& object, std::string_view key) {
  if (const boost::json::value* v = object.if_contains(key))
    if (auto text = json::asString(*v)) return std::string(*text);
  return std::nullopt;
}

// The listing and the creation answer both use this form; "deleting" is emitted only when the
// optional is set, so an unset one is absent rather than false.
boost::json::object conversationJSON(const ShareConversation& c) {
  // The runtime's conversations live in the private workspace: end-to-end encrypted.
  boost::json::object o{{"id", c.id},
                        {"title", c.title},
                        {"archived", c.archived},
                        {"updated", c.updated},
                        {"privacy", {{"mode", "e2ee"}}}};
  if (c.deleting) o["deleting"] = *c.deleting;
  return o;
}

// The timer is bound to the coroutine's own executor; a zero or negative delay returns without a
// timer, so the default knobs add no suspension.
boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

struct ShareRuntime::State {
  Runtime fallback;
  ShareKnobs knobs;
  std::vector<ShareRequest> requests;
  std::vector<ShareConversation> conversations;
  std::vector<std::pair<std::string, std::string>> created;  // requestId -> conversation id
  std::vector<ShareUpload> uploads;
  std::vector<ShareMessage> messages;
  std::vector<std::string> messageIDs;  // the answered state's id, by message
  // Counts every upload that reaches upload(), including ones refused later, so the 1-based
  // numbers in failUploads follow arrival order.
  int uploadCount = 0;

  // Records `entry` with `answer`'s status, or loses the answer when `lose` is set.
  RuntimeResponse answer(ShareRequest entry, RuntimeResponse answer, bool& lose) {
    // Only a successful answer is lost, and the work is already done by then; clearing the flag
    // through the reference makes just the next such request lose its answer.
    if (lose && answer.status == 200) {
      lose = false;
      entry.answerLost = true;
      answer =
          RuntimeResponse::failure(static_cast<int>(knobs.lostStatus), "The connection was lost.");
    }
    // The log keeps the status the client received, the lost-status failure included.
    entry.status = answer.status;
    requests.push_back(std::move(entry));
    return answer;
  }

  RuntimeResponse refuse(ShareRequest entry, int status, std::string_view why) {
    entry.status = status;
    requests.push_back(std::move(entry));
    return RuntimeResponse::failure(status, why);
  }

  // The returned pointer points into the vector and is invalidated by any later push_back to
  // conversations.
  const ShareConversation* conversation(std::string_view id) const {
    for (const auto& c : conversations)
      if (c.id == id) return &c;
    return nullptr;
  }

  RuntimeResponse session(ShareRequest entry) {
    if (knobs.sessionStatus)
      return refuse(std::move(entry), static_cast<int>(*knobs.sessionStatus), "Unavailable");
    // answer() needs an lvalue flag; this one stays false, so the session answer is never lost.
    bool never = false;
    return answer(std::move(entry),
                  RuntimeResponse::withJSON(200, boost::json::object{{"token", "share-token"},
                                                                     {"online", true},
                                                                     {"maxUploadBytes", 20'971'520},
                                                                     {"name", "Share studio"}}),
                  never);
  }

  RuntimeResponse list(ShareRequest entry) {
    if (knobs.listStatus)
      return refuse(std::move(entry), static_cast<int>(*knobs.listStatus), "Unavailable");
    bool never = false;
    return answer(std::move(entry), RuntimeResponse::withJSON(200, listing()), never);
  }

  boost::json::array listing() const {
    boost::json::array listed;
    for (const auto& c : conversations) listed.push_back(conversationJSON(c));
    return listed;
  }

  // A body that is not an object or lacks a string requestId is refused with 400; a requestId seen
  // before answers its earlier conversation again, and only an unseen one creates a conversation.
  RuntimeResponse create(ShareRequest entry, const std::string& body) {
    std::optional<boost::json::object> request = jsonObjectBody(body);
    std::optional<std::string> requestId;
    if (request) requestId = stringField(*request, "requestId");
    if (!requestId) return refuse(std::move(entry), 400, "Invalid conversation");
    entry.requestId = *requestId;
    std::string id;
    for (const auto& [known, conversationID] : created)
      if (known == *requestId) id = conversationID;
    if (id.empty()) {
      char code[8];
      // Creations are numbered from 1, so the first is NC0001; the modulo keeps four digits, so
      // the text fits the eight-byte buffer with its terminator.
      std::snprintf(code, sizeof code, "NC%04d", static_cast<int>(created.size() + 1) % 10000);
      id = code;
      created.emplace_back(*requestId, id);
      conversations.push_back({id, "Shared from another app", false, std::nullopt, 0});
    }
    // The copy lets createdID change only the answer; the stored conversation keeps its own id.
    ShareConversation answered = *conversation(id);
    if (knobs.createdID) answered.id = *knobs.createdID;
    return answer(std::move(entry), RuntimeResponse::withJSON(200, conversationJSON(answered)),
                  knobs.loseCreation);
  }

  // The file name and byte count are recorded before any check, so refused uploads show them in
  // the log too.
  RuntimeResponse upload(ShareRequest entry, const std::string& context, RuntimeRequest& request) {
    auto name = request.headers.find("X-Filename");
    if (name != request.headers.end())
      entry.filename = percentDecode(name->second).value_or(name->second);
    entry.bytes = request.body.size();
    ++uploadCount;
    if (std::find(knobs.failUploads.begin(), knobs.failUploads.end(), uploadCount) !=
        knobs.failUploads.end())
      return refuse(std::move(entry), static_cast<int>(knobs.failStatus), "Upload failed");
    // The checks run in this order: forced failure, unknown conversation (404), missing name
    // (400); a refused upload stores nothing.
    if (!conversation(context)) return refuse(std::move(entry), 404, "Unknown conversation");
    if (entry.filename.empty()) return refuse(std::move(entry), 400, "Missing file name");
    // Ids count only stored uploads, so the first stored file is media-1 even after refusals. The
    // body is moved out of the request here, which is why entry.bytes was taken earlier.
    ShareUpload stored{"media-" + std::to_string(uploads.size() + 1), context, entry.filename,
                       std::move(request.body)};
    // The JSON is built before stored is moved into the vector, because the move empties its
    // fields.
    boost::json::object file{{"id", stored.id},
                             {"name", stored.name},
                             {"mime", "application/octet-stream"},
                             {"size", static_cast<std::int64_t>(stored.bytes.size())}};
    uploads.push_back(std::move(stored));
    return answer(std::move(entry), RuntimeResponse::withJSON(200, file), knobs.loseUpload);
  }

  RuntimeResponse message(ShareRequest entry, const std::string& context, const std::string& body) {
    std::optional<boost::json::object> request = jsonObjectBody(body);
    std::optional<std::string> requestId, text;
    const boost::json::array* files = nullptr;
    if (request) {
      requestId = stringField(*request, "requestId");
      text = stringField(*request, "text");
      if (const boost::json::value* v = request->if_contains("files")) files = json::asArray(*v);
    }
    if (!requestId || !text || !files) return refuse(std::move(entry), 400, "Invalid message");
    entry.requestId = *requestId;
    if (!conversation(context)) return refuse(std::move(entry), 404, "Unknown conversation");
    ShareMessage posted{context, *requestId, *text, {}};
    // Every entry must be a string naming an upload stored in this same conversation; one bad
    // entry refuses the whole message.
    for (const boost::json::value& f : *files) {
      auto id = json::asString(f);
      bool known = id && std::any_of(uploads.begin(), uploads.end(), [&](const ShareUpload& u) {
                     return u.id == *id && u.context == context;
                   });
      if (!known) return refuse(std::move(entry), 400, "Unknown file");
      posted.files.emplace_back(*id);
    }
    // Files are checked before deduplication, so a repeat naming an unknown file is still refused.
    // A repeat that passes gets the first posting's state id, and its new text and files are
    // dropped.
    std::string stateID;
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].context == context && messages[i].requestId == *requestId)
        stateID = messageIDs[i];
    if (stateID.empty()) {
      // The first state id is request-1; messageIDs stays index-aligned with messages because both
      // are pushed together.
      stateID = "request-" + std::to_string(messages.size() + 1);
      messages.push_back(std::move(posted));
      messageIDs.push_back(stateID);
    }
    return answer(
        std::move(entry),
        RuntimeResponse::withJSON(200, boost::json::object{{"id", stateID}, {"status", "queued"}}),
        knobs.loseMessage);
  }
};

ShareRuntime::ShareRuntime(Runtime fallback) : state_(std::make_shared<State>()) {
  state_->fallback = std::move(fallback);
}

Runtime ShareRuntime::runtime() const {
  // The lambda holds its own shared_ptr, so the returned runtime keeps working after this
  // ShareRuntime is gone.
  return [state = state_](RuntimeRequest request) -> boost::asio::awaitable<RuntimeResponse> {
    if (request.path.starts_with(prefix)) {
      const std::string route = request.path.substr(prefix.size());
      ShareRequest entry;
      entry.method = request.method;
      entry.path = route;
      // The session is the fallback's to answer when there is one (it may belong to a chain
      // that answers it for every extension).
      if (route == "session" && request.method == "GET" && !state->fallback)
        co_return state->session(entry);
      if (route == "contexts" && request.method == "GET") {
        co_await pause(state->knobs.listDelay);
        co_return state->list(entry);
      }
      if (route == "contexts" && request.method == "POST") {
        co_await pause(state->knobs.sendDelay);
        co_return state->create(entry, request.body);
      }
      // "contexts/<code>/uploads" and "contexts/<code>/messages"
      if (route.starts_with("contexts/") && request.method == "POST") {
        // Skips the nine characters of "contexts/": "contexts/K7Q2ZD/uploads" gives context K7Q2ZD
        // and action uploads. A route with no further slash, or another action, falls through
        // unlogged.
        const std::string rest = route.substr(9);
        const std::size_t slash = rest.find('/');
        if (slash != std::string::npos) {
          const std::string context = rest.substr(0, slash), action = rest.substr(slash + 1);
          if (action == "uploads") {
            co_await pause(state->knobs.sendDelay);
            co_return state->upload(entry, context, request);
          }
          if (action == "messages") {
            co_await pause(state->knobs.sendDelay);
            co_return state->message(entry, context, request.body);
          }
        }
      }
    }
    // The fallback receives the whole request, prefix included.
    if (state->fallback) co_return co_await state->fallback(std::move(request));
    co_return RuntimeResponse::failure(404, "Not found");
  };
}

// Duplicate ids are not checked; lookups find the first match.
void ShareRuntime::addConversation(ShareConversation conversation) {
  state_->conversations.push_back(std::move(conversation));
}

ShareKnobs& ShareRuntime::knobs() {
  return state_->knobs;
}

// Returns a copy, as the other record accessors do, so a snapshot does not change with later
// requests.
std::vector<ShareRequest> ShareRuntime::requests() const {
  return state_->requests;
}

boost::json::array ShareRuntime::listing() const {
  return state_->listing();
}

std::vector<ShareConversation> ShareRuntime::conversations() const {
  return state_->conversations;
}

std::vector<ShareUpload> ShareRuntime::uploads() const {
  return state_->uploads;
}

std::vector<ShareMessage> ShareRuntime::messages() const {
  return state_->messages;
}

}  // namespace tamrel
