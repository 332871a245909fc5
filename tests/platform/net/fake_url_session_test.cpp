/*
 * Tests a scripted fake URL session. Replies queued with respond() are used in order; once they
 * run out, the handler set by setHandler() answers instead, and each accepted request is recorded.
 * A slot from hold() catches a request and keeps it pending until the slot is released, the
 * request is cancelled or the session is destroyed. The loop is driven with poll(), so every step
 * that is ready runs without timers. startInto() spawns a request as its own task and writes its
 * result into a caller-owned Outcome, so a test can check progress between polls.
 */
#include "platform/net/fake_url_session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/tls_server/loop_runner.hpp"

namespace tamrel {
namespace {

namespace asio = boost::asio;

// Dereferences the parse result, so the path must form a valid URL with the test host.
URLRequest request(std::string_view path) {
  return URLRequest(*URL::parse("https://relay.tamrel.test" + std::string(path)));
}

std::string replyText(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The outcome of a request started with startInto() below.
struct Outcome {
  bool done = false;
  long value = 0;  // HTTP status, or the URL error code
  std::string body;
};

// Starts `data` of the request as a task of its own; `out` receives the outcome.
void startInto(asio::io_context& loop, URLSession& session, URLRequest r, Outcome& out,
               asio::cancellation_slot slot = {}) {
  // The handler captures `out` by reference, so the Outcome must outlive the loop run. An Error
  // stores its code in `value`; an exception of any other type is rethrown out of the handler.
  asio::co_spawn(loop, session.data(std::move(r)),
                 asio::bind_cancellation_slot(
                     slot, [&out](std::exception_ptr e, std::pair<Bytes, HTTPResponse> reply) {
                       out.done = true;
                       try {
                         if (e) std::rethrow_exception(e);
                         out.value = reply.second.statusCode;
                         out.body = replyText(reply.first);
                       } catch (const Error& error) {
                         out.value = error.code();
                       }
                     }));
}

TEST(FakeURLSessionTest, AnswersFromTheScriptInOrderAndRecordsRequests) {
  asio::io_context loop;
  FakeURLSession session;
  session.respond(FakeURLSession::Reply::status(200, "first"));
  session.respond(FakeURLSession::Reply::failure(url_error::make(url_error::timedOut)));
  // Used only after both scripted replies are spent; it echoes the path as the body, so "/c"
  // yields 404 with body "/c".
  session.setHandler(
      [](const URLRequest& r) { return FakeURLSession::Reply::status(404, r.url->path()); });

  auto [body, response] = runUntilDone(loop, session.data(request("/a")));
  EXPECT_EQ(replyText(body), "first");
  EXPECT_EQ(response.url.absoluteString(), "https://relay.tamrel.test/a");
  try {
    // The second scripted reply is a failure, so data() throws and the error carries the timedOut
    // code.
    runUntilDone(loop, session.data(request("/b")));
    ADD_FAILURE() << "scripted failure not thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), url_error::timedOut);
  }
  auto [fallback, notFound] = runUntilDone(loop, session.data(request("/c")));
  EXPECT_EQ(notFound.statusCode, 404);
  EXPECT_EQ(replyText(fallback), "/c");

  // The request that failed with timedOut still counts, giving three records.
  ASSERT_EQ(session.requests().size(), 3u);
  EXPECT_EQ(session.requests()[1].url->path(), "/b");

  // Requests the session refuses are neither answered nor recorded.
  URLRequest bad = request("/d");
  // A header value with CR LF is refused: data() throws, and the recorded count stays at three.
  bad.setValue("x\r\ny", "X-Tamrel-Token");
  EXPECT_THROW(runUntilDone(loop, session.data(bad)), Error);
  EXPECT_EQ(session.requests().size(), 3u);

  // With neither a script nor a handler, data() has no reply to give and throws.
  FakeURLSession empty;
  EXPECT_THROW(runUntilDone(loop, empty.data(request("/e"))), Error);
}

TEST(FakeURLSessionTest, HeldReplyWaitsForReleaseOrCancellation) {
  asio::io_context loop;
  FakeURLSession session;
  // Holds are filled before scripted replies: "/held" takes the first slot, "/cancelled" the
  // second, and "/quick" falls through to the 204.
  auto held = session.hold();
  auto cancelled = session.hold();
  session.respond(FakeURLSession::Reply::status(204));

  Outcome first, second, third;
  asio::cancellation_signal signal;
  startInto(loop, session, request("/held"), first);
  startInto(loop, session, request("/cancelled"), second, signal.slot());
  startInto(loop, session, request("/quick"), third);
  // The fake answers without timers: running what is ready settles every request that can
  // settle, however slowly a loaded machine runs.
  loop.poll();
  // poll() leaves the io_context stopped once it runs out of ready work, so restart() is needed
  // before polling again.
  loop.restart();

  EXPECT_TRUE(held->arrived());
  EXPECT_EQ(held->request().url->path(), "/held");
  EXPECT_FALSE(first.done);
  EXPECT_FALSE(second.done);
  EXPECT_TRUE(third.done);
  EXPECT_EQ(third.value, 204);

  // Cancelling the second request and releasing the first both take effect on the next poll():
  // "/held" gets the released 200 and "/cancelled" gets the cancelled code.
  signal.emit(asio::cancellation_type::terminal);
  held->release(FakeURLSession::Reply::status(200, "released"));
  loop.poll();
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.value, 200);
  EXPECT_EQ(first.body, "released");
  EXPECT_TRUE(second.done);
  EXPECT_EQ(second.value, url_error::cancelled);
  EXPECT_TRUE(cancelled->cancelled());
}

TEST(FakeURLSessionTest, ReleaseBeforeArrivalAnswersAtOnce) {
  asio::io_context loop;
  FakeURLSession session;
  auto held = session.hold();
  // Releasing before any request arrives stores the reply, so the next request is answered at once
  // and the slot reports finished.
  held->release(FakeURLSession::Reply::status(202));
  EXPECT_EQ(runUntilDone(loop, session.data(request("/x"))).second.statusCode, 202);
  EXPECT_TRUE(held->finished());
}

TEST(FakeURLSessionTest, DestroyingTheSessionCancelsHeldRequests) {
  asio::io_context loop;
  auto session = std::make_unique<FakeURLSession>();
  auto held = session->hold();
  Outcome out;
  startInto(loop, *session, request("/held"), out);
  loop.poll();
  loop.restart();
  // Destroying the session while "/held" is pending completes it with the cancelled code on the
  // next poll().
  session.reset();
  loop.poll();
  EXPECT_TRUE(out.done);
  EXPECT_EQ(out.value, url_error::cancelled);
}

}  // namespace
}  // namespace tamrel
