// The live page's server over a real loopback socket: who may reach it, and which actions of a
// page it carries out on the tree and which it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/event_loop.hpp"
#include "platform/async/task.hpp"
#include "platform/live_view/live_page.hpp"

namespace tamrel::ui {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sends `request` as it stands and answers the reply's status line and body.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string request) {
  tcp::socket socket(EventLoop::context());
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string reply;
  // Read until the server closes the connection; the end of the stream is no failure here.
  auto closed = co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                          asio::as_tuple(asio::use_awaitable));
  // The tuple holds the read's error, end of file when the server closes, and it is dropped; a
  // reply cut short shows up instead as a status line that does not match.
  static_cast<void>(closed);
  co_return reply;
}

// The first event of the update stream.
asio::awaitable<std::string> firstEvent(std::uint16_t port, std::string request) {
  tcp::socket socket(EventLoop::context());
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string reply;
  // The update stream is not closed after an event, so reading stops at a blank line ("\n\n")
  // instead of at the end of the stream as in exchange.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\n\n", asio::use_awaitable);
  co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\n\n", asio::use_awaitable);
  co_return reply;
}

// State the page reads and writes through its Bindings and the button's Action; LivePage rebuilds
// the view from it on each body() call.
struct DrawnPage {
  std::string text = "draft";
  std::string choice = "a";
  int taps = 0;
  bool locked = false;

  // The button's label is fixed when the tree is built from taps, so after one tap a rebuilt tree
  // reads "Again" and a tap naming "Go" no longer matches it.
  View body() {
    return VStack({
        Picker("Pick",
               Binding{[this] { return choice; }, [this](const std::string& v) { choice = v; }},
               {{"First", "a"}, {"Second", "b"}}),
        TextEditor(Binding{[this] { return text; }, [this](const std::string& v) { text = v; }})
            .disabled(locked),
        Button(Action{std::nullopt, [this] { ++taps; }}, Text(taps == 0 ? "Go" : "Again")),
    });
  }
};

TEST(LivePage, CarriesOutCurrentActionsAndRefusesEverythingElse) {
  DrawnPage state;
  // The page holds a reference to state, which is declared first and so outlives it.
  LivePage page([&state] { return state.body(); });
  const std::string url = page.url();
  // For a url ending ".../k1/", searching from the second-to-last character skips the final slash
  // and finds the one before k1, so key is "k1/" and paths below append "action" or "events" to it
  // directly.
  const std::string key = url.substr(url.rfind('/', url.size() - 2) + 1);  // "<key>/"
  // Requests must name exactly this host; the case using another name on the same port expects
  // 421.
  const std::string host = "127.0.0.1:" + std::to_string(page.port());
  // Node numbers: 0 stack, 1 picker, 2 disabled-wrapper, 3 editor, 4 button, 5 its text.
  auto post = [&](const std::string& path, const std::string& body,
                  const std::string& type = "application/json", const std::string& to = "") {
    // Builds the raw request by hand; Content-Length is the body's byte count, and the type
    // defaults to JSON so that the form-post case can pass text/plain and expect 415.
    return "POST /" + path + " HTTP/1.1\r\nHost: " + (to.empty() ? host : to) +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, request, status;
  };
  // Order matters: the "Again" tap comes before the accepted tap, while the button still reads
  // "Go", and only one tap is accepted, so taps ends at 1.
  const std::vector<Case> cases = {
      {"the page", "GET /" + key + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "200"},
      {"no key", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "404"},
      {"another key",
       "GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "404"},
      {"another host name for this address",
       "GET /" + key + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(page.port()) +
           "\r\n\r\n",
       "421"},
      {"pick an offered value", post(key + "action", R"({"n":1,"kind":"picker","value":"b"})"),
       "204"},
      {"pick a value not offered", post(key + "action", R"({"n":1,"kind":"picker","value":"c"})"),
       "409"},
      {"type into the editor", post(key + "action", R"({"n":3,"kind":"editor","value":"typed"})"),
       "204"},
      {"a tap naming the wrong kind",
       post(key + "action", R"({"n":3,"kind":"button","label":"Go"})"), "409"},
      {"a tap of a button showing another label",
       post(key + "action", R"({"n":4,"kind":"button","label":"Again"})"), "409"},
      {"a tap of the button", post(key + "action", R"({"n":4,"kind":"button","label":"Go"})"),
       "204"},
      {"a node beyond the tree", post(key + "action", R"({"n":99,"kind":"button","label":"Go"})"),
       "400"},
      {"not JSON", post(key + "action", "n=4"), "400"},
      {"a form post", post(key + "action", R"({"n":4,"kind":"button","label":"Go"})", "text/plain"),
       "415"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = runUntilComplete(exchange(page.port(), c.request));
    // "HTTP/1.1 " is 9 characters and a status 3 more, so 12 characters hold the version and
    // status.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << reply.substr(0, 200);
  }
  // Lets any work still posted to the loop run before the state is read.
  EventLoop::runUntilIdle();
  EXPECT_EQ(state.choice, "b");
  EXPECT_EQ(state.text, "typed");
  EXPECT_EQ(state.taps, 1);

  // A disabled control takes nothing; the stream starts with the tree as it stands.
  state.locked = true;
  // Rebuilds the tree from state, so the editor at node 3 is now disabled.
  page.update();
  std::string refused = runUntilComplete(
      exchange(page.port(), post(key + "action", R"({"n":3,"kind":"editor","value":"x"})")));
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 409");
  EXPECT_EQ(state.text, "typed");
  std::string event = runUntilComplete(
      firstEvent(page.port(), "GET /" + key + "events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  EXPECT_NE(event.find("text/event-stream"), std::string::npos);
  // The first event carries the tree as last built: the typed text, and the label "Again" after
  // the one tap.
  EXPECT_NE(event.find(R"("kind":"editor","value":"typed")"), std::string::npos) << event;
  EXPECT_NE(event.find("Again"), std::string::npos);

  // An ended page shows its last words to every page opened later, and takes no action.
  page.end("It is over.");
  std::string last = runUntilComplete(
      firstEvent(page.port(), "GET /" + key + "events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  EXPECT_NE(last.find("It is over."), std::string::npos) << last;
  EXPECT_NE(last.find(R"("controls":[],"ended":true)"), std::string::npos) << last;
  std::string late = runUntilComplete(
      exchange(page.port(), post(key + "action", R"({"n":4,"kind":"button","label":"Again"})")));
  // Any status but 204 passes; what matters is that the tap does not reach state.
  EXPECT_NE(late.substr(0, 12), "HTTP/1.1 204");
  EventLoop::runUntilIdle();
  // After the loop goes idle taps is still 1, so the refused tap did not run later either.
  EXPECT_EQ(state.taps, 1);
}

}  // namespace
}  // namespace tamrel::ui
