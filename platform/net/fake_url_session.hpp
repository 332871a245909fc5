#pragma once
// An in-process URL session for unit tests: it records every request, answers from a script of
// replies, and can hold a request unanswered until the test releases it (to observe what happens
// while a request is in flight, or to cancel it there).

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel {

class FakeURLSession final : public URLSession {
 public:
  // A scripted answer: a response (its URL is the request's) or a failure.
  struct Reply {
    int statusCode = 200;
    HTTPHeaders headers;
    Bytes body;
    std::optional<Error> error;  // thrown instead of answering when set

    static Reply status(int code, std::string_view body = {});
    static Reply failure(Error error);
  };

  // A request held unanswered. The test reads it, then releases it with a reply; cancelling the
  // awaiting task meanwhile ends it with the URL error cancelled.
  class HeldReply {
   public:
    bool arrived() const noexcept { return request_.has_value(); }
    bool finished() const noexcept { return finished_; }
    bool cancelled() const noexcept { return cancelled_; }
    // The held request; only after arrived().
    const URLRequest& request() const { return *request_; }
    // Answers the held request (or, if it has not arrived yet, the request that arrives).
    void release(Reply reply);

   private:
    friend class FakeURLSession;
    struct Waiter;
    std::optional<URLRequest> request_;
    std::optional<Reply> reply_;
    std::shared_ptr<Waiter> waiter_;
    bool finished_ = false;
    bool cancelled_ = false;
  };

  FakeURLSession();
  ~FakeURLSession() override;

  // The next unanswered request gets `reply`. Script entries are used in order.
  void respond(Reply reply);
  // The next unanswered request is held.
  std::shared_ptr<HeldReply> hold();
  // Answers requests that find the script empty. Without it such a request fails with an
  // Error naming the request.
  void setHandler(std::function<Reply(const URLRequest&)> handler);

  // Every request that passed the checks, in order of arrival.
  const std::vector<URLRequest>& requests() const noexcept { return requests_; }

  boost::asio::awaitable<std::pair<Bytes, HTTPResponse>> data(URLRequest request) override;
  boost::asio::awaitable<HTTPResponse> download(URLRequest request,
                                                std::filesystem::path destination) override;

 private:
  boost::asio::awaitable<Reply> answer(const URLRequest& request);
  static boost::asio::awaitable<Reply> waitForRelease(std::shared_ptr<HeldReply> held,
                                                      std::string url);

  std::deque<std::variant<Reply, std::shared_ptr<HeldReply>>> script_;
  std::function<Reply(const URLRequest&)> handler_;
  std::vector<URLRequest> requests_;
  std::vector<std::shared_ptr<HeldReply>> waiting_;  // held requests that have arrived
};

}  // namespace tamrel
