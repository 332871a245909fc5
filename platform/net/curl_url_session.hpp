#pragma once
// The URL session that sends requests over the network, on libcurl's multi interface driven by
// the process's event loop: curl's sockets are watched by the loop's reactor and curl's timer is
// a loop timer, so transfers need no thread of their own and every callback runs on the loop.

#include <memory>

#include "platform/net/url_session.hpp"

namespace boost::asio {
class io_context;
}

namespace tamrel {

class CurlURLSession final : public URLSession {
 public:
  // The session runs its transfers on `loop`, which must outlive it and on whose thread every
  // call is made. Throws std::invalid_argument when additionalTrustedCertificatesPEM is set but
  // holds no readable certificate.
  CurlURLSession(boost::asio::io_context& loop, URLSessionConfiguration configuration);
  // A session on the process's event loop (platform/async/event_loop.hpp).
  explicit CurlURLSession(URLSessionConfiguration configuration);
  // Transfers still in flight end with the URL error cancelled.
  ~CurlURLSession() override;
  CurlURLSession(const CurlURLSession&) = delete;
  CurlURLSession& operator=(const CurlURLSession&) = delete;

  const URLSessionConfiguration& configuration() const noexcept;

  boost::asio::awaitable<std::pair<Bytes, HTTPResponse>> data(URLRequest request) override;
  boost::asio::awaitable<HTTPResponse> download(URLRequest request,
                                                std::filesystem::path destination) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamrel
