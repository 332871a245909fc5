#pragma once
// A stream layer under a Beast WebSocket that can gather writes: while gathering, every write
// is copied into one buffer and completes at once (on a later turn), and the owner sends the
// whole buffer to the next layer with flush(), so many small messages leave in one TLS write
// and one system call instead of one each. Outside gathering, writes go straight through.
//
// Only one party writes to the next layer at a time: the owner flushes only while gathering
// (so Beast's own frames, a pong or a close, land in the buffer instead of racing the flush).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // For a client's WebSocket: reads go ahead in large pieces, and the stream above is handed no
  // more than up to the end of the HTTP response header, then no more than up to the end of
  // each frame. What it has not asked for stays here, so that whole server data frames can be
  // taken with takeDataFrame without a read and a turn of the loop each. Set before the
  // WebSocket handshake.
  void readAheadByFrames() { framing_ = true; }

  // The payload of the next frame when it is whole in what was read ahead, at a frame boundary,
  // and a plain server data frame: final, binary, unmasked, no extension bits, at most `limit`
  // bytes. Anything else (a control frame, text, a fragment, a frame not yet all read) is left
  // for the stream above to read as usual.
  std::optional<std::vector<std::uint8_t>> takeDataFrame(std::size_t limit) {
    if (!framing_ || inHeader_ || frameLeft_ != 0) return std::nullopt;
    const std::uint8_t* p = ahead_.data() + aheadAt_;
    const std::size_t have = aheadEnd_ - aheadAt_;
    const auto frame = frameSize(p, have);
    if (!frame || have < *frame || p[0] != 0x82 || (p[1] & 0x80)) return std::nullopt;
    const std::size_t header = (p[1] & 0x7F) < 126 ? 2 : (p[1] & 0x7F) == 126 ? 4 : 10;
    if (*frame - header > limit) return std::nullopt;
    std::vector<std::uint8_t> payload(p + header, p + *frame);
    consume(*frame);
    return payload;
  }

  // True when what was read ahead is the beginning of a frame that takeDataFrame will take once
  // it has all arrived (or nothing yet, at a frame boundary): the owner may then async_fill and
  // try again, without the stream above. False for anything the stream above must read itself.
  bool dataFrameComing(std::size_t limit) const {
    if (!framing_ || inHeader_ || frameLeft_ != 0) return false;
    const std::uint8_t* p = ahead_.data() + aheadAt_;
    const std::size_t have = aheadEnd_ - aheadAt_;
    if (have == 0) return true;
    if (p[0] != 0x82) return false;
    if (have < 2) return true;
    if (p[1] & 0x80) return false;
    const auto frame = frameSize(p, have);
    if (!frame) return true;  // the extended length has not all arrived
    const std::size_t header = (p[1] & 0x7F) < 126 ? 2 : (p[1] & 0x7F) == 126 ? 4 : 10;
    return *frame - header <= limit;
  }

  // Reads more of the input ahead (for takeDataFrame), once: completes when something arrived,
  // or with the error that ended the input, which the stream above then also gets once it has
  // read what is left. Only with readAheadByFrames, and not while the stream above reads.
  template <class Token>
  auto async_fill(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (readError_) {
            boost::asio::post(get_executor(), boost::asio::append(std::move(handler), readError_));
            return;
          }
          readAhead(std::move(handler));
        },
        token);
  }

  std::size_t gathered() const noexcept { return pending_.size(); }
  // `size` more gathered bytes, at once and without a turn of the loop, for an owner that
  // writes its own frame in place (whole frames only, so that the stream's own frames never land
  // in the middle of one) and fills them before anything else is gathered. Only while gathering.
  std::span<std::uint8_t> extend(std::size_t size) {
    const std::size_t at = pending_.size();
    pending_.resize(at + size);
    return std::span(pending_).subspan(at);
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
          // The two buffers change places, so both keep their capacity from one flush to the
          // next: a steady stream of messages allocates nothing here. Only one flush is under
          // way at a time (one writer).
          sending_.swap(pending_);
          pending_.clear();
          boost::asio::async_write(
              next_, boost::asio::buffer(sending_),
              [handler = std::move(handler)](boost::system::error_code error, std::size_t) mutable {
                std::move(handler)(error);
              });
        },
        token);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& buffers) {
          if (framing_) {
            readFramed(buffers, std::move(handler));
            return;
          }
          next_.async_read_some(buffers, std::move(handler));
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
  static constexpr std::size_t readAheadSize = 64 * 1024;

  // The length of the frame that starts at `p` (header and payload), once its header is there.
  static std::optional<std::size_t> frameSize(const std::uint8_t* p, std::size_t have) {
    if (have < 2) return std::nullopt;
    const std::size_t length7 = p[1] & 0x7F;
    const std::size_t mask = (p[1] & 0x80) ? 4 : 0;
    if (length7 < 126) return 2 + mask + length7;
    if (length7 == 126) {
      if (have < 4) return std::nullopt;
      return 4 + mask + (std::size_t{p[2]} << 8 | p[3]);
    }
    if (have < 10) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
    // A length no frame can have still ends somewhere: the stream above refuses it.
    return 10 + mask + static_cast<std::size_t>(std::min<std::uint64_t>(length, 1ull << 40));
  }

  // How many read-ahead bytes the stream above may have now: up to the end of the response
  // header, or of the current frame; 0 when more must be read first.
  std::size_t deliverable() {
    const std::uint8_t* p = ahead_.data() + aheadAt_;
    const std::size_t have = aheadEnd_ - aheadAt_;
    if (inHeader_) {
      static constexpr std::uint8_t end[] = {'\r', '\n', '\r', '\n'};
      const auto found = std::search(p, p + have, std::begin(end), std::end(end));
      if (found != p + have) return static_cast<std::size_t>(found - p) + 4;
      return have > 3 ? have - 3 : 0;
    }
    if (frameLeft_ == 0) {
      const auto frame = frameSize(p, have);
      if (!frame) return 0;
      frameLeft_ = *frame;
    }
    return std::min(frameLeft_, have);
  }

  void consume(std::size_t n) {
    if (inHeader_) {
      const std::uint8_t* p = ahead_.data() + aheadAt_;
      static constexpr std::uint8_t end[] = {'\r', '\n', '\r', '\n'};
      if (std::search(p, p + n, std::begin(end), std::end(end)) != p + n) inHeader_ = false;
    } else if (frameLeft_ > 0) {
      frameLeft_ -= std::min(frameLeft_, n);
    }
    aheadAt_ += n;
    if (aheadAt_ == aheadEnd_) {
      aheadEnd_ = 0;
      aheadAt_ = 0;
    }
  }

  // One read of the next layer, added to what was read ahead; `handler` gets its error, which is
  // also kept for the stream above. What is left of the input moves to the front first. The
  // buffer only grows (a frame may be longer than one read), and what lies beyond `aheadEnd_` is
  // not cleared: every read lands on storage already there.
  template <class Handler>
  void readAhead(Handler handler) {
    if (aheadAt_ > 0) {
      std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_),
                ahead_.begin() + static_cast<std::ptrdiff_t>(aheadEnd_), ahead_.begin());
      aheadEnd_ -= aheadAt_;
      aheadAt_ = 0;
    }
    const std::size_t at = aheadEnd_;
    if (ahead_.size() < at + readAheadSize) ahead_.resize(at + readAheadSize);
    next_.async_read_some(boost::asio::buffer(ahead_.data() + at, readAheadSize),
                          [this, at, handler = std::move(handler)](
                              boost::system::error_code error, std::size_t n) mutable {
                            aheadEnd_ = at + n;
                            if (error) readError_ = error;
                            std::move(handler)(error);
                          });
  }

  template <class MutableBufferSequence, class Handler>
  void readFramed(const MutableBufferSequence& buffers, Handler handler) {
    if (boost::asio::buffer_size(buffers) == 0) {
      boost::asio::post(
          get_executor(),
          boost::asio::append(std::move(handler), boost::system::error_code{}, std::size_t{0}));
      return;
    }
    std::size_t allowed = deliverable();
    // After the end of the input, what is left goes up whole, whatever it is (the body of a
    // refusal, say), and then the error.
    if (allowed == 0 && readError_) {
      allowed = aheadEnd_ - aheadAt_;
      if (allowed == 0) {
        boost::asio::post(get_executor(),
                          boost::asio::append(std::move(handler), readError_, std::size_t{0}));
        return;
      }
    }
    if (allowed > 0) {
      const std::size_t n =
          boost::asio::buffer_copy(buffers, boost::asio::buffer(ahead_.data() + aheadAt_, allowed));
      consume(n);
      boost::asio::post(get_executor(),
                        boost::asio::append(std::move(handler), boost::system::error_code{}, n));
      return;
    }
    // More input first.
    readAhead([this, buffers, handler = std::move(handler)](boost::system::error_code) mutable {
      readFramed(buffers, std::move(handler));
    });
  }

  NextLayer next_;
  bool framing_ = false;
  bool inHeader_ = true;
  std::size_t frameLeft_ = 0;
  // Read-ahead bytes lie in [aheadAt_, aheadEnd_) of `ahead_`.
  std::vector<std::uint8_t> ahead_;
  std::size_t aheadAt_ = 0;
  std::size_t aheadEnd_ = 0;
  boost::system::error_code readError_;
  std::vector<std::uint8_t> pending_;
  // What the flush under way is writing.
  std::vector<std::uint8_t> sending_;
  bool gathering_ = false;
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
