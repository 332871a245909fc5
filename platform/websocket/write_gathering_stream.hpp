#pragma once
// A stream layer under a Beast WebSocket that can gather writes: while gathering, every write
// is copied into one buffer and completes at once (on a later turn), and the owner sends the
// whole buffer to the next layer with flush(), so many small messages leave in one TLS write
// and one system call instead of one each. Outside gathering, writes go straight through.
//
// Only one party writes to the next layer at a time: the owner flushes only while gathering
// (so Beast's own frames, a pong or a close, land in the buffer instead of racing the flush),
// and with `flushBeforeRead` the layer itself flushes before a read that would wait, for an
// owner whose one coroutine alternates between reading and writing (a server that answers what
// it read: the answers to everything already received leave together when it runs out of
// input).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tamrel {

template <class NextLayer>
class WriteGatheringStream {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;

  template <class... Args>
  explicit WriteGatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Writes from now on are gathered; with false they go straight through again (the buffer
  // must have been flushed).
  void gather(bool on) noexcept { gathering_ = on; }
  bool gathering() const noexcept { return gathering_; }
  // Flush gathered bytes before a read of the next layer that would wait for input, that is
  // when `inputWaiting` says nothing has arrived yet (owners that read and write from one
  // coroutine only). Gathered bytes beyond `limit` are flushed before any read.
  void flushBeforeRead(std::function<bool()> inputWaiting, std::size_t limit) {
    inputWaiting_ = std::move(inputWaiting);
    readFlushLimit_ = limit;
  }
  std::size_t gathered() const noexcept { return pending_.size(); }
  // Adds `bytes` to what is gathered, at once and without a turn of the loop: for an owner that
  // frames its own messages (whole frames only, so that the stream's own frames never land in
  // the middle of one). Only while gathering.
  void append(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }

  // Sends everything gathered so far to the next layer as one write; writes made meanwhile are
  // gathered for the next flush. Completes with the error of the write, or none (also when
  // there was nothing to send).
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (pending_.empty()) {
            boost::asio::post(get_executor(),
                              boost::asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          auto sending = std::make_shared<std::vector<std::uint8_t>>(std::exchange(pending_, {}));
          boost::asio::async_write(next_, boost::asio::buffer(*sending),
                                   [sending, handler = std::move(handler)](
                                       boost::system::error_code error, std::size_t) mutable {
                                     std::move(handler)(error);
                                   });
        },
        token);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          if (!inputWaiting_ || pending_.empty() ||
              (pending_.size() < readFlushLimit_ && inputWaiting_())) {
            next_.async_read_some(buffers, std::move(handler));
            return;
          }
          async_flush([this, buffers,
                       handler = std::move(handler)](boost::system::error_code error) mutable {
            if (error) {
              std::move(handler)(error, std::size_t{0});
              return;
            }
            next_.async_read_some(buffers, std::move(handler));
          });
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          if (!gathering_) {
            next_.async_write_some(buffers, std::move(handler));
            return;
          }
          const std::size_t size = boost::asio::buffer_size(buffers);
          const std::size_t at = pending_.size();
          pending_.resize(at + size);
          boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, size), buffers);
          boost::asio::post(get_executor(), boost::asio::append(std::move(handler),
                                                                boost::system::error_code{}, size));
        },
        token, buffers);
  }

 private:
  NextLayer next_;
  std::vector<std::uint8_t> pending_;
  bool gathering_ = false;
  std::function<bool()> inputWaiting_;
  std::size_t readFlushLimit_ = 0;
};

// The WebSocket's closing handshake ends the next layer the way it would end without this one,
// once what was gathered (the close frame itself, perhaps) has been sent.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteGatheringStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  stream.async_flush([role, &stream, handler = std::forward<TeardownHandler>(handler)](
                         boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

}  // namespace tamrel
