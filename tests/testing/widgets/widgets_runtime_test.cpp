// The widgets runtime of the service double: what a completion does to the snapshot it answers,
// how it refuses, and its knobs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "platform/async/task.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "testing/service_double/widgets_runtime.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;

class WidgetsRuntimeTest : public ::testing::Test {
 protected:
  // The widgets runtime must see the manual clock from the first request; TearDown restores
  // whichever clock was installed before.
  void SetUp() override { previous = clock::install(manual); }
  void TearDown() override { clock::install(previous); }

  RuntimeResponse send(std::string method, std::string path, std::string body = {}) {
    RuntimeRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    return runUntilComplete(runtime(request));
  }
  RuntimeResponse complete(std::string note, std::int64_t line, std::int64_t revision) {
    return send("POST", "/api/mobile/v1/widgets/complete",
                json::write(boost::json::object{
                    {"note", note}, {"line", line}, {"revision", revision}, {"text", "t"}}));
  }

  // The clock starts at 1'800'000'000, so the fixture's first reminder, due at 1'800'001'200, lies
  // 1'200 ahead of it.
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>(1'800'000'000, 1'000);
  std::shared_ptr<Clock> previous;
  // The fallback answers 200 with "fallback " and the path, so a test can see that a request went
  // on down the chain.
  WidgetsRuntime widgets{[](RuntimeRequest request) -> asio::awaitable<RuntimeResponse> {
    co_return RuntimeResponse{200, {}, "fallback " + request.path, false};
  }};
  // Declared after widgets, so it is built from an already constructed runtime owner.
  Runtime runtime = widgets.runtime();
};

TEST_F(WidgetsRuntimeTest, ACompletionTicksTheItemInItsListsAndCounts) {
  RuntimeResponse first = send("GET", "/api/mobile/v1/widgets");
  EXPECT_EQ(first.status, 200);
  boost::json::value before = json::parse(first.body);
  EXPECT_EQ(before.at("reminders").at(0).at("due").as_double(), 1'800'001'200.0);

  EXPECT_EQ(complete("n-groceries", 2, 7).status, 200);
  boost::json::value after = json::parse(send("GET", "/api/mobile/v1/widgets").body);
  EXPECT_EQ(after.at("items").as_array().size(), 3u);
  EXPECT_EQ(after.at("items").at(0).at("text"), "Lemons");
  const boost::json::value& groceries = after.at("lists").at(0);
  EXPECT_EQ(groceries.at("items").as_array().size(), 1u);
  EXPECT_EQ(groceries.at("completed"), 5);
  EXPECT_EQ(after.at("lists").at(1).at("completed"), 0);
  EXPECT_EQ(after.at("openCount"), 3);
  EXPECT_EQ(after.at("completedCount"), 5);
  // Only the two snapshot GETs are counted, not the completion POST.
  EXPECT_EQ(widgets.snapshotRequests(), 2);

  // The same item again is gone.
  EXPECT_EQ(complete("n-groceries", 2, 7).status, 404);
}

TEST_F(WidgetsRuntimeTest, RefusalsAreRecordedAndChangeNothing) {
  struct Row {
    const char* name;
    std::string body;
    int status;
  };
  auto body = [](boost::json::object o) { return json::write(o); };
  const Row rows[] = {
      {"not JSON", "{", 400},
      {"line as text", body({{"note", "n-trip"}, {"line", "0"}, {"revision", 3}, {"text", "t"}}),
       400},
      {"no text", body({{"note", "n-trip"}, {"line", 0}, {"revision", 3}}), 400},
      {"unknown line", body({{"note", "n-trip"}, {"line", 9}, {"revision", 3}, {"text", "t"}}),
       404},
      {"unknown note", body({{"note", "n-x"}, {"line", 0}, {"revision", 3}, {"text", "t"}}), 404},
      {"older revision", body({{"note", "n-trip"}, {"line", 0}, {"revision", 2}, {"text", "t"}}),
       409},
      {"newer revision", body({{"note", "n-trip"}, {"line", 0}, {"revision", 4}, {"text", "t"}}),
       409},
  };
  // Copied before the loop, so each refusal can be shown to leave the snapshot exactly as it was.
  const boost::json::object fixture = widgets.snapshot();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeResponse answer = send("POST", "/api/mobile/v1/widgets/complete", row.body);
    EXPECT_EQ(answer.status, row.status);
    // completions() records refused attempts as well, one per request, with the status each got.
    EXPECT_EQ(widgets.completions().back().status, row.status);
    EXPECT_EQ(widgets.snapshot(), fixture);
  }
  EXPECT_EQ(widgets.completions().size(), std::size(rows));
}

TEST_F(WidgetsRuntimeTest, KnobsAndTheFallback) {
  // The status knob refuses both the snapshot and completions with that status and an error
  // message.
  widgets.knobs().status = 503;
  RuntimeResponse refused = send("GET", "/api/mobile/v1/widgets");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(json::parse(refused.body).at("error"), "The workspace is unavailable.");
  EXPECT_EQ(complete("n-trip", 0, 3).status, 503);
  widgets.knobs().status.reset();

  // One lost answer: the next completion still takes effect, shown by the item list dropping to 3,
  // while only its answer is marked lost and the following GET is not.
  widgets.knobs().lostAnswers = 1;
  EXPECT_TRUE(complete("n-trip", 0, 3).lost);  // done, answer lost
  EXPECT_FALSE(send("GET", "/api/mobile/v1/widgets").lost);
  EXPECT_EQ(widgets.snapshot().at("items").as_array().size(), 3u);

  // Other routes and methods go on down the chain.
  EXPECT_EQ(send("GET", "/api/mobile/v1/session").body, "fallback /api/mobile/v1/session");
  // A POST to the snapshot path and a GET to complete also fall through, so routes match on method
  // and path together.
  EXPECT_EQ(send("POST", "/api/mobile/v1/widgets").body, "fallback /api/mobile/v1/widgets");
  EXPECT_EQ(send("GET", "/api/mobile/v1/widgets/complete").body,
            "fallback /api/mobile/v1/widgets/complete");
}

}  // namespace
}  // namespace tamrel
