#include "platform/compression/raw_deflate.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors/error.hpp"

namespace tamrel::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text-like data that compresses well but not to nothing.
Bytes sample(std::size_t size) {
  Bytes out(size);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>("{\"message\":\"hello\"} "[i % 20] ^ ((state >> 28) == 0 ? 1 : 0));
  }
  return out;
}

// A zero-filled destination of `capacity` bytes followed by guard bytes that must stay untouched.
struct Guarded {
  static constexpr std::size_t guard = 64;
  explicit Guarded(std::size_t capacity) : capacity(capacity), storage(capacity + guard, 0) {
    std::fill(storage.begin() + static_cast<std::ptrdiff_t>(capacity), storage.end(), 0xA5);
  }
  std::span<std::uint8_t> destination() { return std::span(storage).first(capacity); }
  bool guardIntact() const {
    return std::all_of(storage.begin() + static_cast<std::ptrdiff_t>(capacity), storage.end(),
                       [](std::uint8_t b) { return b == 0xA5; });
  }
  bool allZero() const {
    return std::all_of(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(capacity),
                       [](std::uint8_t b) { return b == 0; });
  }
  std::size_t capacity;
  Bytes storage;
};

TEST(RawDeflateTest, CapacityDecidesTheCount) {
  const Bytes original = sample(100'000);
  const Bytes stream = deflateRaw(original);
  ASSERT_LT(stream.size(), original.size());

  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t expected;
  };
  const std::size_t n = original.size();
  for (const Case& c : {Case{"spare byte (how the envelope calls it)", n + 1, n},
                        Case{"exact fit", n, n},
                        Case{"much larger", 4 * n, n},
                        Case{"one byte short: filled, never overrun", n - 1, n - 1},
                        Case{"tiny", 10, 10}}) {
    Guarded out(c.capacity);
    EXPECT_EQ(inflateRaw(out.destination(), stream), c.expected) << c.name;
    EXPECT_TRUE(std::equal(out.storage.begin(), out.storage.begin() + static_cast<std::ptrdiff_t>(c.expected),
                           original.begin()))
        << c.name;
    EXPECT_TRUE(out.guardIntact()) << c.name;
  }
}

TEST(RawDeflateTest, BrokenStreamsGiveZeroAndLeaveTheBufferZero) {
  const Bytes original = sample(50'000);
  const Bytes stream = deflateRaw(original);
  // A stored block of "hello", then a block of the reserved type 3: output first, then a fault.
  const Bytes faultAfterOutput = {0x00, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o', 0x07};
  // A stored block whose length and its complement disagree.
  const Bytes badStoredLength = {0x01, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
  // A final fixed-Huffman block whose first code is length 3 at distance 1: a back-reference to
  // before the start of the output.
  const Bytes distanceTooFar = {0x03, 0x02, 0x00};
  Bytes zlibWrapped = {0x78, 0x9c};  // a zlib header is not raw DEFLATE
  zlibWrapped.insert(zlibWrapped.end(), stream.begin(), stream.end());

  struct Case {
    const char* name;
    Bytes input;
  };
  for (const Case& c : {Case{"truncated", Bytes(stream.begin(), stream.end() - 40)},
                        Case{"truncated to one byte", Bytes(stream.begin(), stream.begin() + 1)},
                        Case{"empty input", Bytes{}},
                        Case{"reserved block type", Bytes{0x07, 0x00}},
                        Case{"fault after output", faultAfterOutput},
                        Case{"stored length mismatch", badStoredLength},
                        Case{"distance too far back", distanceTooFar},
                        Case{"zlib wrapper", zlibWrapped}}) {
    Guarded out(original.size() + 1);
    EXPECT_EQ(inflateRaw(out.destination(), c.input), 0u) << c.name;
    EXPECT_TRUE(out.allZero()) << c.name;
    EXPECT_TRUE(out.guardIntact()) << c.name;
  }
}

TEST(RawDeflateTest, EdgesOfTheStream) {
  // An empty input deflates to a complete stream of nothing.
  Guarded empty(8);
  EXPECT_EQ(inflateRaw(empty.destination(), deflateRaw({})), 0u);
  EXPECT_EQ(inflateRaw(std::span<std::uint8_t>(), deflateRaw(sample(10))), 0u);

  // Bytes after the final block are not part of the stream.
  const Bytes original = sample(1000);
  Bytes trailing = deflateRaw(original);
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  Guarded out(original.size() + 1);
  EXPECT_EQ(inflateRaw(out.destination(), trailing), original.size());

  // Every level gives a stream that inflates back; a level out of range is refused.
  for (int level : {0, 1, 9}) {
    Guarded again(original.size() + 1);
    EXPECT_EQ(inflateRaw(again.destination(), deflateRaw(original, level)), original.size()) << level;
    EXPECT_TRUE(std::equal(original.begin(), original.end(), again.storage.begin())) << level;
  }
  EXPECT_THROW(deflateRaw(original, 10), Error);
}

}  // namespace
}  // namespace tamrel::compression
