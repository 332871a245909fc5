/*
 * Answers each request from a queue of scripted entries: a finished Reply, or a HeldReply that the
 * test settles later. data and download go through answer, which records the request, takes the
 * front entry and, for a held entry with no reply yet, suspends in waitForRelease. The suspended
 * completion handler lives in a Waiter owned by the HeldReply. Release, cancellation or the
 * destructor completes it, each through complete(), which posts to the awaiting task's executor.
 */
#include "platform/net/fake_url_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/download_file.hpp"

namespace tamrel {
namespace {
namespace asio = boost::asio;
using ReplyCompletion =
    asio::any_completion_handler<void(std::exception_ptr, FakeURLSession::Reply)>;
}  // namespace

// The suspended request of a held reply.
struct FakeURLSession::HeldReply::Waiter {
  // Only ever move-constructed: Asio 1.81's any_completion_handler recurses without end on move
  // assignment.
  std::optional<ReplyCompletion> handler;
  asio::cancellation_slot slot;
  asio::any_io_executor executor;  // of the awaiting task
  std::string url;

  // The handler is moved out and reset first, so a second call returns early; posting resumes the
  // coroutine outside the caller.
  void complete(std::exception_ptr error, Reply reply) {
    if (!handler) return;
    ReplyCompletion h(std::move(*handler));
    handler.reset();
    slot.clear();
    asio::post(executor, [h = std::move(h), error, reply = std::move(reply)]() mutable {
      std::move(h)(error, std::move(reply));
    });
  }
};

FakeURLSession::Reply FakeURLSession::Reply::status(int code, std::string_view body) {
  Reply r;
  r.statusCode = code;
  r.body.assign(body.begin(), body.end());
  return r;
}

FakeURLSession::Reply FakeURLSession::Reply::failure(Error error) {
  Reply r;
  r.error = std::move(error);
  return r;
}

// Before arrival the reply is stored for answer() to use; once finished, later releases are
// ignored.
void FakeURLSession::HeldReply::release(Reply reply) {
  if (finished_) return;
  if (waiter_) {
    finished_ = true;
    waiter_->complete(nullptr, std::move(reply));
    waiter_.reset();
  } else {
    reply_ = std::move(reply);
  }
}

FakeURLSession::FakeURLSession() = default;

// Held requests still waiting end with the URL error cancelled.
FakeURLSession::~FakeURLSession() {
  // Entries already answered have no waiter left, since every completion path moves or resets it.
  for (auto& held : waiting_) {
    if (!held->waiter_) continue;
    held->cancelled_ = held->finished_ = true;
    auto w = std::move(held->waiter_);
    w->complete(std::make_exception_ptr(url_error::make(url_error::cancelled, w->url)), {});
  }
}

void FakeURLSession::respond(Reply reply) {
  script_.emplace_back(std::move(reply));
}

std::shared_ptr<FakeURLSession::HeldReply> FakeURLSession::hold() {
  auto held = std::make_shared<HeldReply>();
  script_.emplace_back(held);
  return held;
}

void FakeURLSession::setHandler(std::function<Reply(const URLRequest&)> handler) {
  handler_ = std::move(handler);
}

asio::awaitable<FakeURLSession::Reply> FakeURLSession::waitForRelease(
    std::shared_ptr<HeldReply> held, std::string url) {
  // The initiation parks the handler in a Waiter on the HeldReply instead of starting work;
  // whichever of release, cancellation or the destructor comes first completes it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Reply)>(
      [held, url](auto handler) {
        auto waiter = std::make_shared<HeldReply::Waiter>();
        waiter->url = url;
        waiter->executor = asio::get_associated_executor(handler);
        waiter->slot = asio::get_associated_cancellation_slot(handler);
        waiter->handler.emplace(std::move(handler));
        if (waiter->slot.is_connected()) {
          // Holding the HeldReply weakly, the slot owns nothing; a signal after the entry is gone
          // or answered does nothing.
          waiter->slot.assign([weak = std::weak_ptr<HeldReply>(held)](asio::cancellation_type) {
            auto h = weak.lock();
            if (!h || !h->waiter_) return;
            h->cancelled_ = h->finished_ = true;
            // Completing clears the slot, which must not happen inside its own handler.
            auto w = std::move(h->waiter_);
            asio::post(w->executor, [w] {
              w->complete(std::make_exception_ptr(url_error::make(url_error::cancelled, w->url)),
                          {});
            });
          });
        }
        held->waiter_ = std::move(waiter);
      },
      asio::use_awaitable);
}

asio::awaitable<FakeURLSession::Reply> FakeURLSession::answer(const URLRequest& request) {
  validateRequest(request);
  requests_.push_back(request);
  std::string url = request.url->absoluteString();
  // For example, after one respond(r), the first request gets r and the second goes to the handler
  // or fails.
  if (script_.empty()) {
    if (handler_) co_return handler_(request);
    throw Error(std::string(url_error::domain), url_error::unknown,
                "FakeURLSession: no reply scripted for " + request.httpMethod + " " + url);
  }
  auto entry = std::move(script_.front());
  script_.pop_front();
  if (auto* reply = std::get_if<Reply>(&entry)) co_return std::move(*reply);

  auto held = std::get<std::shared_ptr<HeldReply>>(std::move(entry));
  held->request_ = request;
  // A reply released before arrival answers without suspending.
  if (held->reply_) {
    held->finished_ = true;
    co_return std::move(*held->reply_);
  }
  // Remembered so that the destructor can end it.
  std::erase_if(waiting_, [](auto& h) { return h->finished(); });
  waiting_.push_back(held);
  co_return co_await waitForRelease(held, url);
}

asio::awaitable<std::pair<Bytes, HTTPResponse>> FakeURLSession::data(URLRequest request) {
  Reply reply = co_await answer(request);
  // A failure reply throws its Error; the response takes the request's URL.
  if (reply.error) throw *reply.error;
  HTTPResponse response{*request.url, reply.statusCode, std::move(reply.headers)};
  co_return std::pair<Bytes, HTTPResponse>(std::move(reply.body), std::move(response));
}

asio::awaitable<HTTPResponse> FakeURLSession::download(URLRequest request,
                                                       std::filesystem::path destination) {
  validateRequest(request);
  // Created exclusively before the request is recorded, so an existing file fails early; after the
  // reply it is reopened without O_CREAT.
  int fd = openDownloadFile(destination, *request.url);
  ::close(fd);
  auto answering = answer(request);  // outside the try block, as in answer()
  try {
    Reply reply = co_await std::move(answering);
    if (reply.error) throw *reply.error;
    fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    std::size_t done = 0;
    // Short writes continue from done; a write returning zero or less leaves done short, which
    // becomes cannotWriteToFile.
    while (fd >= 0 && done < reply.body.size()) {
      ssize_t w = ::write(fd, reply.body.data() + done, reply.body.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    bool ok = fd >= 0 && done == reply.body.size();
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) throw url_error::make(url_error::cannotWriteToFile, request.url->absoluteString());
    co_return HTTPResponse{*request.url, reply.statusCode, std::move(reply.headers)};
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    throw;
  }
}

}  // namespace tamrel
