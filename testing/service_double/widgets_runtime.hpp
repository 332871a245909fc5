#pragma once
// The workspace runtime's widget endpoints, as the service double's runtime:
//
//   GET  /api/mobile/v1/widgets           the widget snapshot: the one set with setSnapshot, or
//                                         the built-in fixture (reminders due from now on)
//   POST /api/mobile/v1/widgets/complete  {"note", "line", "revision", "text"}: ticks the item
//                                         in the snapshot and answers {}
//
// A completion is refused, and recorded as refused, when its body is not a JSON object with
// those keys (400), no open item has that note and line (404), or the item was read at another
// revision (409). Every other request goes to the fallback runtime (404 {"error": "Not found"}
// without one).
//
// Fault knobs, for both routes: a status answered instead (with {"error": ...}), answers that
// are lost after the work is done (the device's polls then lose their connection), and a delay
// before answering.
//
//   WidgetsRuntime widgets(screen.runtime());
//   widgets.knobs().status = 503;
//   service.setRuntime(widgets.runtime());
//
// Runs on the double's loop; set the snapshot and knobs and read the records from that loop's
// thread.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "testing/service_double/service_double.hpp"

namespace tamrel {

// One completion request as the runtime received it, and how it was answered.
struct WidgetCompletion {
  std::string note;
  std::int64_t line = 0;
  std::int64_t revision = 0;
  std::string text;
  int status = 200;
  std::string refusal;  // the error text when status is not 200
};

struct WidgetsKnobs {
  // When set, both routes answer this status with {"error": errorText} and change nothing.
  std::optional<int> status;
  std::string errorText = "The workspace is unavailable.";
  // The next this many requests are carried out, but their answers are lost.
  int lostAnswers = 0;
  // Every answer waits this long first.
  std::chrono::milliseconds answerDelay{0};
  // Called once, on the loop, when the next request has arrived and before its answer is sent:
  // a test changes the world while that request is under way, at that moment exactly, whatever
  // the machine's load.
  std::function<void()> onNextRequest;
};

class WidgetsRuntime {
 public:
  explicit WidgetsRuntime(Runtime fallback = {});

  // The runtime to hand to ServiceDouble::setRuntime (or to another runtime as its fallback).
  // It shares this object's state.
  Runtime runtime() const;

  // The built-in snapshot: three reminders due 20 minutes, 2 hours and a day after `now`, four
  // open items in two shared checklists (one of them untitled), and the counts.
  static boost::json::object fixture(double now);

  // The snapshot answered from now on (none: the fixture at the time of each request).
  void setSnapshot(std::optional<boost::json::object> snapshot);
  // The snapshot as the next request would get it.
  boost::json::object snapshot() const;
  WidgetsKnobs& knobs();

  int snapshotRequests() const;
  // Every completion request, in order, refused ones included.
  std::vector<WidgetCompletion> completions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamrel
