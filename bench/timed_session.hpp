#pragma once
// A URL session for benchmarks of the client: it passes every request to the real session and
// adds up the time spent awaiting it, so that the client's own time is the rest: wall time, and
// the CPU time of the awaiting thread meanwhile (the session's transfers, on the same loop). It
// keeps the sizes of the last few exchanges, so a benchmark can make exchanges of the same sizes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bench/thread_cpu.hpp"
#include "platform/net/url_session.hpp"

namespace tamrel::bench {

class TimedSession final : public URLSession {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedSession(std::shared_ptr<URLSession> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::pair<Bytes, HTTPResponse>> data(URLRequest request) override {
    Exchange exchange{request.httpMethod, request.httpBody ? request.httpBody->size() : 0, 0};
    auto start = Clock::now();
    double cpuStart = threadCPUSeconds();
    auto reply = co_await inner_->data(std::move(request));
    waited += Clock::now() - start;
    waitedCPUSeconds += threadCPUSeconds() - cpuStart;
    exchange.received = reply.first.size();
    if (recent.size() == 8) recent.erase(recent.begin());
    recent.push_back(std::move(exchange));
    co_return reply;
  }
  boost::asio::awaitable<HTTPResponse> download(URLRequest request,
                                                std::filesystem::path destination) override {
    co_return co_await inner_->download(std::move(request), std::move(destination));
  }
  Clock::duration waited{};
  double waitedCPUSeconds = 0;

  struct Exchange {
    std::string method;
    std::size_t sent = 0, received = 0;  // body bytes
  };
  std::vector<Exchange> recent;  // the last eight, oldest first

 private:
  std::shared_ptr<URLSession> inner_;
};

}  // namespace tamrel::bench
