/*
 * Tests the lab link's packet ring: a 256-slot queue that refuses empty messages and messages over
 * 2,049 bytes, drops the newest message when it is full, pauses reading once 64 wait and resumes
 * on the pop that leaves 16. Each test drives push and pop directly, then reads the buffer's
 * public indices, count, slots and counters to check both the result and every side effect.
 * Messages carry a big-endian sequence number in their first four bytes, so order can be checked
 * across many wrap-arounds.
 */
#include "extensions/tunnel/lab_packet_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tamrel {
namespace {

// A message that names its position, so order can be checked.
std::vector<std::uint8_t> message(std::uint32_t n, std::size_t size = 8) {
  // Bytes 0 to 3 are overwritten below, so size must be at least 4; the 0xAB filler pads the rest.
  std::vector<std::uint8_t> m(size, 0xAB);
  // Writes n big-endian: n = 258 gives the bytes 0, 0, 1, 2.
  m[0] = static_cast<std::uint8_t>(n >> 24);
  m[1] = static_cast<std::uint8_t>(n >> 16);
  m[2] = static_cast<std::uint8_t>(n >> 8);
  m[3] = static_cast<std::uint8_t>(n);
  return m;
}

std::uint32_t number(const std::vector<std::uint8_t>& m) {
  // Reverses message(): reassembles the first four bytes big-endian, so number(message(n)) == n
  // for any 32-bit n.
  return (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) | m[3];
}

// Every field but the slots.
std::string fields(const LabPacketBuffer& b) {
  // Puts the whole scalar state into one string, so a single equality proves that an operation
  // changed nothing.
  return "head=" + std::to_string(b.head) + " tail=" + std::to_string(b.tail) +
         " count=" + std::to_string(b.count) + " peak=" + std::to_string(b.peak) +
         " dropped=" + std::to_string(b.dropped) + " pauses=" + std::to_string(b.pauses) +
         " resumes=" + std::to_string(b.resumes) + " paused=" + std::to_string(b.paused);
}

TEST(LabPacketBufferTest, MessageSizeLimits) {
  LabPacketBuffer buffer;
  buffer.push(message(0));
  const std::string before = fields(buffer);
  // Refusals for size return false and leave every field as it was, dropped included: they are not
  // counted as congestion drops.
  EXPECT_FALSE(buffer.push({}));
  EXPECT_FALSE(buffer.push(std::vector<std::uint8_t>(2050, 1)));
  EXPECT_EQ(fields(buffer), before);

  // One byte is the smallest size accepted, and 2,049 bytes is the largest.
  EXPECT_TRUE(buffer.push({0x48}));
  EXPECT_TRUE(buffer.push(std::vector<std::uint8_t>(2049, 2)));
  EXPECT_EQ(buffer.count, 3);
  // Discards message(0), so the next two pops show the boundary messages in push order.
  buffer.pop();
  EXPECT_EQ(buffer.pop()->message, std::vector<std::uint8_t>{0x48});
  EXPECT_EQ(buffer.pop()->message.size(), 2049u);
}

TEST(LabPacketBufferTest, PausesAtSixtyFourAndResumesAtSixteenOncePerEpisode) {
  LabPacketBuffer buffer;
  // 63 waiting is one short of the pause threshold.
  for (std::uint32_t i = 0; i < 63; ++i) ASSERT_TRUE(buffer.push(message(i)));
  EXPECT_FALSE(buffer.paused);
  EXPECT_TRUE(buffer.accepting());

  // The 64th message sets paused and counts one pause, yet it is still accepted: pausing refuses
  // nothing.
  EXPECT_TRUE(buffer.push(message(63)));
  EXPECT_TRUE(buffer.paused);
  EXPECT_FALSE(buffer.accepting());
  EXPECT_EQ(buffer.pauses, 1);
  EXPECT_TRUE(buffer.push(message(64)));  // accepted while paused; no second pause
  EXPECT_EQ(buffer.pauses, 1);
  buffer.pop();  // back to 64 waiting

  // `left` is the count after each pop; these 47 pops take the queue from 64 down to 17, and none
  // resumes because resuming needs the count to reach 16.
  for (std::int64_t left = 63; left >= 17; --left) {
    const auto popped = buffer.pop();
    ASSERT_TRUE(popped);
    EXPECT_FALSE(popped->resumed) << left;
    EXPECT_TRUE(buffer.paused) << left;
  }
  // The 48th pop leaves 16, and only that pop reports resumed.
  const auto resuming = buffer.pop();
  ASSERT_TRUE(resuming);
  EXPECT_TRUE(resuming->resumed);
  EXPECT_EQ(buffer.count, 16);
  EXPECT_FALSE(buffer.paused);
  EXPECT_TRUE(buffer.accepting());
  EXPECT_EQ(buffer.resumes, 1);

  while (auto popped = buffer.pop()) EXPECT_FALSE(popped->resumed);
  EXPECT_EQ(buffer.resumes, 1);

  // A second episode counts once more.
  for (std::uint32_t i = 0; i < 70; ++i) buffer.push(message(i));
  // 70 pushes cross 64 again and the drain crosses 16 again, so each counter rises by exactly one.
  while (buffer.pop()) {
  }
  EXPECT_EQ(buffer.pauses, 2);
  EXPECT_EQ(buffer.resumes, 2);
}

TEST(LabPacketBufferTest, QueueThatNeverReachedSixtyFourNeverReportsResumed) {
  LabPacketBuffer buffer;
  for (std::uint32_t i = 0; i < 63; ++i) buffer.push(message(i));
  while (auto popped = buffer.pop()) EXPECT_FALSE(popped->resumed);
  EXPECT_EQ(buffer.pauses, 0);
  EXPECT_EQ(buffer.resumes, 0);
  // peak records the high-water count even when no pause happened.
  EXPECT_EQ(buffer.peak, 63);
}

TEST(LabPacketBufferTest, FullRingDropsTheNewestMessage) {
  LabPacketBuffer buffer;
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(buffer.push(message(i)));
  // After 256 pushes the indices meet again, so equal indices alone don't mean empty; count tells
  // full from empty.
  EXPECT_EQ(buffer.head, buffer.tail);

  // The 257th push is a congestion drop: it is refused and counted, while count and peak stay at
  // 256.
  EXPECT_FALSE(buffer.push(message(256)));
  EXPECT_EQ(buffer.dropped, 1);
  EXPECT_EQ(buffer.count, 256);
  EXPECT_EQ(buffer.peak, 256);

  // The dropped message is nowhere: the ring still yields 0 ... 255.
  for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(number(buffer.pop()->message), i);
  EXPECT_FALSE(buffer.pop());
}

TEST(LabPacketBufferTest, KeepsOrderWhileWrappingManyTimes) {
  LabPacketBuffer buffer;
  std::uint32_t pushed = 0;
  std::uint32_t popped = 0;
  // Uneven bursts move head and tail past slot 255 many times, at many fill levels.
  for (std::uint32_t round = 0; pushed < 1000; ++round) {
    // Bursts are capped by the free room, so no push is ever dropped and every refusal would fail
    // the test.
    const std::uint32_t room = 256 - static_cast<std::uint32_t>(buffer.count);
    // Burst sizes cycle through 1 to 200: round 0 gives 1, round 1 gives 38 and round 2 gives 75,
    // before the cap.
    const std::uint32_t burst = std::min<std::uint32_t>(room, 1 + (round * 37) % 200);
    for (std::uint32_t i = 0; i < burst && pushed < 1000; ++i) {
      // Lengths run from 4 to 303 bytes, so a slot that returned another message's bytes would
      // fail the size check.
      ASSERT_TRUE(buffer.push(message(pushed, 4 + pushed % 300)));
      ++pushed;
    }
    // Drains follow a different cycle (round 1 gives 54), so the fill level rises and falls from
    // round to round.
    const std::uint32_t drain = 1 + (round * 53) % 180;
    for (std::uint32_t i = 0; i < drain; ++i) {
      auto out = buffer.pop();
      // A drain can ask for more than is queued; the first empty pop ends it.
      if (!out) break;
      ASSERT_EQ(number(out->message), popped);
      ASSERT_EQ(out->message.size(), 4 + popped % 300);
      ++popped;
    }
    ASSERT_EQ(buffer.count, static_cast<std::int64_t>(pushed - popped));
  }
  while (auto out = buffer.pop()) ASSERT_EQ(number(out->message), popped++);
  EXPECT_EQ(popped, 1000u);
  EXPECT_EQ(buffer.dropped, 0);
}

TEST(LabPacketBufferTest, PopOnEmptyChangesNothing) {
  LabPacketBuffer buffer;
  buffer.push(message(1));
  // The push and pop move the indices off their starting slot, so the empty check covers a ring
  // that has been used.
  buffer.pop();
  const std::string before = fields(buffer);
  EXPECT_FALSE(buffer.pop());
  EXPECT_EQ(fields(buffer), before);
}

TEST(LabPacketBufferTest, ResetEmptiesTheQueueAndKeepsTheLinkCounters) {
  LabPacketBuffer buffer;
  for (std::uint32_t i = 0; i < 256; ++i) buffer.push(message(i));
  // The ring is full, so all 10 of these pushes become congestion drops.
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_FALSE(buffer.push(message(i)));
  buffer.reset();

  // The pause comes from crossing 64 while filling; resumes stay 0 because reset empties the queue
  // without a pop, even though accepting() is true again.
  const LabPacketBuffer::Metrics expected = {{"queued", 0},         {"queuePeak", 256},
                                             {"congestionDrops", 10}, {"readPauses", 1},
                                             {"readResumes", 0}};
  EXPECT_EQ(buffer.stats(), expected);
  EXPECT_TRUE(buffer.accepting());
  EXPECT_FALSE(buffer.pop());
  // Every slot tests false, so reset releases the stored messages as well as resetting the
  // indices.
  for (const auto& slot : buffer.slots) EXPECT_FALSE(slot);

  // The emptied ring works again from its first slot.
  EXPECT_TRUE(buffer.push(message(7)));
  EXPECT_EQ(number(buffer.pop()->message), 7u);
}

}  // namespace
}  // namespace tamrel
