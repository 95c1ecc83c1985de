// The queue between the threads that switch frames and the thread that
// sends them: order, both bounds, when a wake-up is due, and producers on
// several threads at once.
#include "frame_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "session.h"

namespace varnel::testserver {
namespace {

// A frame of `size` bytes whose first four bytes carry `tag`.
std::vector<std::uint8_t> tagged(std::uint32_t tag, std::size_t size) {
  // Filled with 0xEE so bytes past the tag are not zero; sizes under four bytes keep only that
  // many tag bytes.
  std::vector<std::uint8_t> f(std::max<std::size_t>(size, 4), 0xEE);
  f.resize(size);
  // The tag is stored little-endian: tag 2 gives bytes 02 00 00 00.
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) f[i] = static_cast<std::uint8_t>(tag >> (8 * i));
  return f;
}

// Frames of these sizes, each tagged with its place.
std::vector<std::vector<std::uint8_t>> taggedInTurn(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < sizes.size(); ++i) frames.push_back(tagged(static_cast<std::uint32_t>(i), sizes[i]));
  return frames;
}

// Reads back what tagged wrote; a frame under four bytes yields only a partial tag.
std::uint32_t tagOf(FrameSpan f) {
  std::uint32_t tag = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(f.size(), 4); ++i) tag |= std::uint32_t{f[i]} << (8 * i);
  return tag;
}

TEST(FrameQueue, KeepsOrderAndDropsEachFrameBeyondEitherBound) {
  struct Case {
    const char* name;
    std::size_t max_frames, max_bytes;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> kept;  // indexes of the frames that stay, in order
  };
  // Traced with a 500-byte bound: 300 fits, 300 would make 600 and is dropped, 100 makes 400 and
  // is kept, 101 would make 501 and is dropped.
  const Case cases[] = {
      {"everything fits", 8, 1000, {100, 200, 300, 400}, {0, 1, 2, 3}},
      {"the frame bound ends the batch", 2, 1000, {10, 10, 10}, {0, 1}},
      {"a frame past the byte bound is dropped, a smaller one after it kept", 8, 500, {300, 300, 100, 101},
       {0, 2}},
      {"a frame larger than the whole bound", 8, 100, {101, 50, 50}, {1, 2}},
      {"an empty frame takes a place but no bytes", 3, 10, {10, 0, 0, 1}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    FrameQueue queue(c.max_frames, c.max_bytes);
    const std::vector<std::vector<std::uint8_t>> frames = taggedInTurn(c.sizes);
    std::vector<FrameSpan> batch(frames.begin(), frames.end());
    bool was_empty = false;
    EXPECT_EQ(queue.push(batch, was_empty), c.kept.size()) << c.name;
    EXPECT_EQ(queue.frames(), c.kept.size()) << c.name;
    FrameList out;
    queue.takeAll(out);
    ASSERT_EQ(out.size(), c.kept.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t index = c.kept[i];
      EXPECT_EQ(out[i].size(), c.sizes[index]) << c.name << " frame " << i;
      // Compares content too, so frames must not be cut or shifted in the shared buffer.
      EXPECT_TRUE(std::equal(out[i].begin(), out[i].end(), frames[index].begin())) << c.name << " frame " << i;
    }
    // frames() reads the count without the lock; this test is single-threaded, so it is exact.
    EXPECT_EQ(queue.frames(), 0u) << c.name;
  }
}

TEST(FrameQueue, OnlyAPushIntoAnEmptyQueueAsksForAWakeUpAndATakeStartsAfresh) {
  FrameQueue queue(16, 1 << 20);
  auto a = tagged(1, 60), b = tagged(2, 70), c = tagged(3, 80);
  bool was_empty = false;
  FrameSpan one[] = {a};
  queue.push(one, was_empty);
  EXPECT_TRUE(was_empty);
  FrameSpan two[] = {b};
  queue.push(two, was_empty);
  // The queue already holds a, so the consumer is awake and no second wake-up is needed.
  EXPECT_FALSE(was_empty);
  FrameList out;
  queue.takeAll(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(tagOf(out[0]), 1u);
  EXPECT_EQ(tagOf(out[1]), 2u);
  // The list handed back holds the new frames only, though it is the
  // storage the queue had before.
  FrameSpan three[] = {c};
  queue.push(three, was_empty);
  EXPECT_TRUE(was_empty);
  queue.takeAll(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tagOf(out[0]), 3u);
  // 80 bytes shows that none of the earlier frames' bytes remain in the reused storage.
  EXPECT_EQ(out.bytes(), 80u);
}

TEST(FrameQueue, AnInOrderPushStopsAtTheFirstFrameThatDoesNotFit) {
  struct Case {
    const char* name;
    std::size_t max_frames, max_bytes;
    std::vector<std::size_t> sizes;
    std::size_t taken;  // the first frames, in order
  };
  const Case cases[] = {
      {"everything fits", 8, 1000, {100, 200, 300, 400}, 4},
      {"the frame bound ends the run", 2, 1000, {10, 10, 10}, 2},
      {"a frame past the byte bound ends it, a smaller one after it waits too", 8, 500, {300, 300, 100}, 1},
      {"a frame larger than the whole bound takes nothing", 8, 100, {101, 50}, 0},
  };
  for (const Case& c : cases) {
    FrameQueue queue(c.max_frames, c.max_bytes);
    const std::vector<std::vector<std::uint8_t>> frames = taggedInTurn(c.sizes);
    std::vector<FrameSpan> batch(frames.begin(), frames.end());
    bool was_empty = false;
    std::uint64_t taken = 0;
    EXPECT_EQ(queue.pushInOrder(batch, was_empty, taken), c.taken) << c.name;
    EXPECT_TRUE(was_empty) << c.name;
    FrameList out;
    queue.takeAll(out);
    ASSERT_EQ(out.size(), c.taken) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(tagOf(out[i]), i) << c.name;
  }
}

TEST(FrameQueue, AProducerWaitsForTheNextTakeOrItsLimit) {
  // Room for one frame, so b cannot follow a until the queue is taken.
  FrameQueue queue(1, 1 << 20);
  auto a = tagged(1, 60), b = tagged(2, 60);
  FrameSpan both[] = {a, b};
  bool was_empty = false;
  std::uint64_t taken = 0;
  ASSERT_EQ(queue.pushInOrder(both, was_empty, taken), 1u);
  // No consumer: the wait ends at its limit.
  EXPECT_FALSE(queue.waitForTake(taken, std::chrono::milliseconds(20)));
  // A consumer that takes the queue ends the wait, and the rest fits.
  std::thread consumer([&] {
    FrameList out;
    queue.takeAll(out);
  });
  // The take may finish before this wait starts; the wait compares take counts, so it still
  // returns true.
  EXPECT_TRUE(queue.waitForTake(taken, std::chrono::seconds(10)));
  consumer.join();
  FrameSpan rest[] = {b};
  // taken is refreshed by this call; the queue is empty after the take, so b fits.
  EXPECT_EQ(queue.pushInOrder(rest, was_empty, taken), 1u);
  EXPECT_TRUE(was_empty);
  FrameList out;
  queue.takeAll(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tagOf(out[0]), 2u);
}

TEST(FrameQueue, EveryProducerThreadsFramesArriveInItsOrder) {
  // Each producer pushes 6400 frames in batches of 16, racing the consumer below.
  constexpr std::uint32_t kProducers = 4, kBatches = 400, kPerBatch = 16;
  FrameQueue queue(kMaxQueuedFrames, kMaxQueuedBytes);
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<std::vector<std::uint8_t>> frames(kPerBatch);
      std::vector<FrameSpan> batch(kPerBatch);
      for (std::uint32_t b = 0; b < kBatches; ++b) {
        for (std::uint32_t i = 0; i < kPerBatch; ++i) {
          // The top eight bits name the producer and the low 24 bits count its frames. Sizes run
          // from 64 to 814 bytes, so a frame cut or mixed with another shows.
          frames[i] = tagged(p << 24 | (b * kPerBatch + i), 64 + i * 50);
          batch[i] = frames[i];
        }
        bool was_empty = false;
        accepted.fetch_add(queue.push(batch, was_empty));
      }
      running.fetch_sub(1);
    });
  }
  std::vector<std::int64_t> last(kProducers, -1);
  std::uint64_t taken = 0;
  FrameList out;
  for (;;) {
    // Read before the take: once producers have finished, this take collects everything they
    // queued, so nothing is left after the loop.
    const bool finished = running.load() == 0;
    queue.takeAll(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t tag = tagOf(out[i]);
      const std::uint32_t producer = tag >> 24;
      const std::int64_t sequence = tag & 0xFFFFFF;
      ASSERT_LT(producer, kProducers);
      ASSERT_GT(sequence, last[producer]) << "producer " << producer << " overtaken by its own frame";
      // A frame's place in its batch is sequence % 16, which fixed its size: sequence 35 is place
      // 3, so 214 bytes.
      ASSERT_EQ(out[i].size(), 64 + (sequence % kPerBatch) * 50) << "frame cut or mixed with another";
      last[producer] = sequence;
    }
    taken += out.size();
    if (finished) break;
  }
  for (auto& t : producers) t.join();
  // Every frame a push reported as taken reached the consumer.
  EXPECT_EQ(taken, accepted.load());
}

TEST(DataConnection, DropsBeyondItsBoundsAreCountedAndOneWakeUpServesABatch) {
  DataConnection connection(1, kBidirectional, true);
  const std::size_t frame = 1400;
  // 1400-byte frames, so the byte bound decides how many of the batch fit.
  const std::size_t fits = kMaxQueuedBytes / frame;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t i = 0; i < fits + 25; ++i) frames.push_back(tagged(static_cast<std::uint32_t>(i), frame));
  std::vector<FrameSpan> batch(frames.begin(), frames.end());
  pollfd wake{connection.wakeFd(), POLLIN, 0};
  // The wake descriptor must not be readable before any frame is queued.
  EXPECT_EQ(::poll(&wake, 1, 0), 0) << "a wake-up before anything was queued";
  EXPECT_EQ(connection.enqueueFrames(batch), fits);
  EXPECT_EQ(connection.dropped.load(), 25u);
  EXPECT_EQ(connection.queuedFrames(), fits);
  EXPECT_EQ(::poll(&wake, 1, 0), 1);
  connection.drainWake();
  // After one drain the descriptor is quiet, so the whole batch raised a single wake-up.
  EXPECT_EQ(::poll(&wake, 1, 0), 0) << "more than one wake-up for one batch";
  FrameList out;
  connection.takeQueued(out);
  ASSERT_EQ(out.size(), fits);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(tagOf(out[i]), i);
  // A closed connection takes nothing.
  connection.closed.store(true);
  EXPECT_FALSE(connection.enqueue(frames[0]));
  // A refused enqueue on a closed connection also counts as a drop.
  EXPECT_EQ(connection.dropped.load(), 26u);
}

}  // namespace
}  // namespace varnel::testserver
