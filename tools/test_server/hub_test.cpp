#include "hub.h"

#include <gtest/gtest.h>

#include <cstring>

namespace varnel::testserver {
namespace {

class RecordingPort : public HubPort {
 public:
  bool deliverFrame(std::span<const std::uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
    return true;
  }
  std::vector<std::vector<std::uint8_t>> frames;
};

std::vector<std::uint8_t> frame(std::uint8_t to, std::uint8_t from) {
  std::vector<std::uint8_t> f(60, 0);
  f[0] = to == 0xFF ? 0xFF : 0x02;
  std::memset(f.data() + 1, to, 5);
  f[6] = 0x02;
  std::memset(f.data() + 7, from, 5);
  return f;
}

TEST(Hub, LearnsFloodsAndNeverEchoes) {
  Hub hub;
  auto a = std::make_shared<RecordingPort>(), b = std::make_shared<RecordingPort>(),
       c = std::make_shared<RecordingPort>();
  hub.attach(a);
  hub.attach(b);
  hub.attach(c);
  hub.input(a.get(), frame(0xFF, 1));  // broadcast: everyone else
  EXPECT_EQ(a->frames.size(), 0u);
  EXPECT_EQ(b->frames.size(), 1u);
  EXPECT_EQ(c->frames.size(), 1u);
  hub.input(b.get(), frame(1, 2));  // to a's learned address: a only
  EXPECT_EQ(a->frames.size(), 1u);
  EXPECT_EQ(c->frames.size(), 1u);
  hub.input(c.get(), frame(9, 3));  // unknown unicast floods
  EXPECT_EQ(a->frames.size(), 2u);
  EXPECT_EQ(b->frames.size(), 2u);
  hub.input(a.get(), frame(1, 1));  // to its own port: dropped, not flooded
  EXPECT_EQ(b->frames.size(), 2u);
  hub.detach(a.get());
  hub.input(b.get(), frame(1, 2));  // a is gone: floods to c
  EXPECT_EQ(a->frames.size(), 2u);
  EXPECT_EQ(c->frames.size(), 2u);
  hub.input(b.get(), std::vector<std::uint8_t>(13, 0));
  EXPECT_EQ(hub.frames_dropped.load(), 1u);
}

// Takes batches whole and counts them.
class BatchPort : public RecordingPort {
 public:
  void deliverFrames(std::span<const FrameSpan> batch) override {
    ++batches;
    for (FrameSpan f : batch) frames.emplace_back(f.begin(), f.end());
  }
  int batches = 0;
};

TEST(Hub, ABatchGoesWhereItsFramesWouldGoOneByOne) {
  // Frames by the port they arrive on, in arrival groups: learning part way
  // through a batch, floods, a frame to the sender's own port, a runt, and
  // a port that leaves.
  auto runt = std::vector<std::uint8_t>(13, 0);
  struct Arrival {
    int from;  // 0, 1, 2: ports a, b, c; -1: a is detached first
    std::vector<std::vector<std::uint8_t>> frames;
  };
  const std::vector<Arrival> arrivals = {
      {0, {frame(2, 1), frame(0xFF, 1), runt, frame(1, 1)}},
      {1, {frame(1, 2), frame(3, 2), frame(1, 7), frame(7, 2)}},
      {2, {frame(7, 3), frame(2, 3), frame(9, 3)}},
      {-1, {frame(1, 2), frame(3, 2)}},
  };
  Hub single, batched;
  std::vector<std::shared_ptr<RecordingPort>> one_by_one;
  std::vector<std::shared_ptr<BatchPort>> in_batches;
  for (int i = 0; i < 3; ++i) {
    one_by_one.push_back(std::make_shared<RecordingPort>());
    in_batches.push_back(std::make_shared<BatchPort>());
    single.attach(one_by_one.back());
    batched.attach(in_batches.back());
  }
  std::vector<int> expected_batches(3, 0);
  for (const Arrival& a : arrivals) {
    int from = a.from;
    if (from < 0) {
      single.detach(one_by_one[0].get());
      batched.detach(in_batches[0].get());
      from = 1;
    }
    std::vector<std::size_t> before;
    for (const auto& p : one_by_one) before.push_back(p->frames.size());
    for (const auto& f : a.frames) single.input(one_by_one[from].get(), f);
    std::vector<FrameSpan> batch(a.frames.begin(), a.frames.end());
    batched.inputFrames(in_batches[from].get(), batch);
    for (int i = 0; i < 3; ++i) expected_batches[i] += one_by_one[i]->frames.size() > before[i] ? 1 : 0;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in_batches[i]->frames, one_by_one[i]->frames) << "port " << i;
    EXPECT_EQ(in_batches[i]->batches, expected_batches[i]) << "port " << i << ": one call per batch that reaches it";
  }
  EXPECT_GT(one_by_one[1]->frames.size(), 0u);
  EXPECT_EQ(batched.frames_switched.load(), single.frames_switched.load());
  EXPECT_EQ(batched.frames_flooded.load(), single.frames_flooded.load());
  EXPECT_EQ(batched.frames_dropped.load(), single.frames_dropped.load());
  EXPECT_EQ(batched.frames_dropped.load(), 1u);
}

}  // namespace
}  // namespace varnel::testserver
