/*
 * Serves the widget endpoints from a shared State. State::answer matches each request on path and
 * method; a snapshot GET returns the stored snapshot or a fresh fixture, and a completion POST
 * checks the item's revision before ticking it. The Runtime returned by runtime() holds the same
 * shared_ptr as the accessors, so tests can set knobs and read records while requests run. For a
 * matched request the work is done first. Only then does runtime() run the hook, wait out the
 * delay and mark the answer lost. A successful completion stores its edited copy as the snapshot,
 * so later GETs show the item gone.
 */
#include "testing/service_double/widgets_runtime.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace tamrel {

namespace asio = boost::asio;

namespace {

// answer() compares these with request.path exactly and also checks the method, so a GET to the
// complete path goes to the fallback.
constexpr std::string_view snapshotPath = "/api/mobile/v1/widgets";
constexpr std::string_view completePath = "/api/mobile/v1/widgets/complete";

// One open item. The top-level "items" array and each list's "items" use this same shape, and the
// lookups below rely on its "note", "line" and "revision" keys.
boost::json::object task(std::string_view note, std::string_view title, std::int64_t line,
                         std::string_view text, std::int64_t revision) {
  return {{"note", note}, {"title", title}, {"line", line}, {"text", text}, {"revision", revision}};
}

// Removes the open item (note, line) from an array of items; true when one was there.
bool removeItem(boost::json::value* items, std::string_view note, std::int64_t line) {
  // A missing or non-array "items" is left untouched and counts as not found.
  boost::json::array* array = items ? items->if_array() : nullptr;
  if (array == nullptr) return false;
  // Only the first match is erased, and the loop returns at once, so the iterator that erase
  // invalidated is never advanced.
  for (auto it = array->begin(); it != array->end(); ++it) {
    const boost::json::object* item = it->if_object();
    if (item == nullptr) continue;
    const boost::json::value* n = item->if_contains("note");
    const boost::json::value* l = item->if_contains("line");
    // A note or line of another JSON type reads as empty, which equals nothing, so that entry is
    // never removed.
    if (n && l && json::asString(*n) == note && json::asInt64(*l) == line) {
      array->erase(it);
      return true;
    }
  }
  return false;
}

// Changes only a key that exists and reads as an integer. There is no clamping, so in the fixture
// openCount 4 with delta -1 becomes 3.
void addToCount(boost::json::object& object, std::string_view key, std::int64_t delta) {
  if (boost::json::value* v = object.if_contains(key))
    if (std::optional<std::int64_t> n = json::asInt64(*v)) *v = *n + delta;
}

}  // namespace

// State shared by the WidgetsRuntime and every Runtime it hands out. An empty snapshot means the
// fixture is rebuilt at each request. The completions are kept in arrival order.
struct WidgetsRuntime::State {
  Runtime fallback;
  std::optional<boost::json::object> snapshot;
  WidgetsKnobs knobs;
  int snapshotRequests = 0;
  std::vector<WidgetCompletion> completions;

  // Returns a copy, so callers can edit it and store it only once it is valid.
  boost::json::object current() const { return snapshot ? *snapshot : fixture(clock::now()); }

  // The completion is taken by value so that its record carries the refusal status and text. The
  // record is kept before the failure is answered.
  RuntimeResponse refuse(WidgetCompletion completion, int status, std::string_view why) {
    completion.status = status;
    completion.refusal = std::string(why);
    completions.push_back(std::move(completion));
    return RuntimeResponse::failure(status, why);
  }

  RuntimeResponse complete(const std::string& body) {
    WidgetCompletion completion;
    std::optional<boost::json::object> request;
    // A body that is not JSON, or not an object, leaves request empty and is refused with 400
    // below.
    try {
      boost::json::value value = json::parse(body);
      if (const boost::json::object* object = json::asObject(value)) request = *object;
    } catch (const std::exception&) {
    }
    std::optional<std::string_view> note, text;
    std::optional<std::int64_t> line, revision;
    if (request) {
      if (auto* v = request->if_contains("note")) note = json::asString(*v);
      if (auto* v = request->if_contains("text")) text = json::asString(*v);
      if (auto* v = request->if_contains("line")) line = json::asInt64(*v);
      if (auto* v = request->if_contains("revision")) revision = json::asInt64(*v);
    }
    // All four keys must be present with the right type. A refused record made here keeps its
    // default empty note and zero line.
    if (!note || !text || !line || !revision) return refuse(completion, 400, "Invalid completion");
    completion = {std::string(*note), *line, *revision, std::string(*text), 200, {}};
    // Validation comes before the status knob, so a malformed body still gets 400 while a fault
    // status is set.
    if (knobs.status) return refuse(completion, *knobs.status, knobs.errorText);

    // The item as the snapshot holds it: its revision must be the one the widget showed.
    boost::json::object next = current();
    std::optional<std::int64_t> heldRevision;
    // The loop does not stop at a match, so if several items share a note and line, the last one's
    // revision is the one checked.
    if (auto* items = next.if_contains("items"); items && items->is_array()) {
      for (const auto& item : items->as_array()) {
        const boost::json::object* o = item.if_object();
        if (o && o->if_contains("note") && json::asString(o->at("note")) == *note &&
            o->if_contains("line") && json::asInt64(o->at("line")) == *line &&
            o->if_contains("revision"))
          heldRevision = json::asInt64(o->at("revision"));
      }
    }
    // This also covers an item without a revision. A second completion of the same item lands
    // here, because the first removed it from the stored snapshot.
    if (!heldRevision) return refuse(completion, 404, "This item is no longer open.");
    if (*heldRevision != *revision)
      return refuse(completion, 409, "This checklist changed. Refresh the widget.");

    removeItem(next.if_contains("items"), *note, *line);
    // Each list that held the item gets its completed count raised, while its total stays the
    // same. In the fixture, Groceries goes from completed 4 to 5.
    if (auto* lists = next.if_contains("lists"); lists && lists->is_array()) {
      for (auto& list : lists->as_array()) {
        boost::json::object* o = list.if_object();
        if (o && removeItem(o->if_contains("items"), *note, *line)) addToCount(*o, "completed", 1);
      }
    }
    // In the fixture, openCount goes from 4 to 3 and completedCount from 4 to 5.
    addToCount(next, "openCount", -1);
    addToCount(next, "completedCount", 1);
    // From here on current() returns this copy, so a fixture's reminder due times stay fixed at
    // the moment of this completion.
    snapshot = std::move(next);
    completions.push_back(std::move(completion));
    return RuntimeResponse::withJSON(200, boost::json::object());
  }

  // An empty result means the route is not one of these two, and the caller passes the request on
  // to the fallback.
  std::optional<RuntimeResponse> answer(const RuntimeRequest& request) {
    if (request.path == snapshotPath && request.method == "GET") {
      // Counted before the status knob, so GETs answered with a fault status are counted too.
      ++snapshotRequests;
      if (knobs.status) return RuntimeResponse::failure(*knobs.status, knobs.errorText);
      return RuntimeResponse::withJSON(200, current());
    }
    if (request.path == completePath && request.method == "POST") return complete(request.body);
    return std::nullopt;
  }
};

WidgetsRuntime::WidgetsRuntime(Runtime fallback) : state_(std::make_shared<State>()) {
  state_->fallback = std::move(fallback);
}

Runtime WidgetsRuntime::runtime() const {
  // The lambda captures the shared_ptr by value, so the state lives as long as any copy of this
  // Runtime.
  return [state = state_](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    std::optional<RuntimeResponse> answer = state->answer(request);
    if (!answer) {
      // Fallback requests skip the hook, the delay and the lost-answer knob.
      if (state->fallback) co_return co_await state->fallback(std::move(request));
      co_return RuntimeResponse::failure(404, "Not found");
    }
    // The hook is cleared before it is called, so it runs once. A hook that installs a new
    // onNextRequest leaves that one waiting for the next request.
    if (auto hook = std::exchange(state->knobs.onNextRequest, nullptr)) hook();
    if (state->knobs.answerDelay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, state->knobs.answerDelay);
      // The wait's error is dropped by as_tuple, so a cancelled timer still sends the answer.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The work above has already happened, so a lost completion has still changed the snapshot.
    if (state->knobs.lostAnswers > 0) {
      --state->knobs.lostAnswers;
      answer->lost = true;
    }
    co_return std::move(*answer);
  };
}

// The counts agree with the items: Groceries has 2 open items out of a total of 6 with 4
// completed, and the trip list has 2 open items with none completed, giving openCount 4.
boost::json::object WidgetsRuntime::fixture(double now) {
  const std::int64_t revision = 7;
  boost::json::array groceries{task("n-groceries", "Groceries", 2, "Oat milk", revision),
                               task("n-groceries", "Groceries", 5, "Lemons", revision)};
  boost::json::array packing{task("n-trip", "", 0, "Passport", 3),
                             task("n-trip", "", 1, "Charger", 3)};
  boost::json::array items;
  // The items are copied here because groceries and packing are moved into "lists" below.
  for (const auto& item : groceries) items.push_back(item);
  for (const auto& item : packing) items.push_back(item);
  // Due times are offsets from now: 1200, 7200 and 86400 seconds.
  return {
      {"reminders",
       boost::json::array{
           boost::json::object{{"id", "r-dentist"}, {"text", "Dentist"}, {"due", now + 1'200}},
           boost::json::object{{"id", "r-call"}, {"text", "Call Sam back"}, {"due", now + 7'200}},
           boost::json::object{{"id", "r-bins"}, {"text", "Bins out"}, {"due", now + 86'400}}}},
      {"items", std::move(items)},
      {"lists", boost::json::array{boost::json::object{{"id", "l-groceries"},
                                                       {"title", "Groceries"},
                                                       {"total", 6},
                                                       {"completed", 4},
                                                       {"items", std::move(groceries)}},
                                   boost::json::object{{"id", "l-trip"},
                                                       {"title", ""},
                                                       {"total", 2},
                                                       {"completed", 0},
                                                       {"items", std::move(packing)}}}},
      {"openCount", 4},
      {"completedCount", 4},
      {"reminderCount", 3},
  };
}

// Passing nullopt brings back the per-request fixture and discards any completions already
// applied.
void WidgetsRuntime::setSnapshot(std::optional<boost::json::object> snapshot) {
  state_->snapshot = std::move(snapshot);
}

boost::json::object WidgetsRuntime::snapshot() const {
  return state_->current();
}

WidgetsKnobs& WidgetsRuntime::knobs() {
  return state_->knobs;
}

int WidgetsRuntime::snapshotRequests() const {
  return state_->snapshotRequests;
}

std::vector<WidgetCompletion> WidgetsRuntime::completions() const {
  return state_->completions;
}

}  // namespace tamrel
