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

// A port whose UDP fast path carries IP packets of at most `limit` bytes.
class FastPathPort : public RecordingPort {
 public:
  explicit FastPathPort(std::size_t limit) : limit_(limit) {}
  std::size_t mssPacketLimit() const override { return limit_; }

 private:
  std::size_t limit_;
};

// An IPv4 TCP segment from MAC ..from to MAC ..to with the given flags and
// MSS option, its checksum whole.
std::vector<std::uint8_t> tcpFrame(std::uint8_t to, std::uint8_t from, std::uint8_t flags, std::uint16_t mss) {
  std::vector<std::uint8_t> f = frame(to, from);
  f.resize(14 + 20 + 24);
  f[12] = 0x08, f[13] = 0x00;
  const std::uint8_t ip[20] = {0x45, 0, 0, 44, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  std::memcpy(f.data() + 14, ip, sizeof ip);
  std::uint8_t* tcp = f.data() + 34;
  std::memset(tcp, 0, 24);
  tcp[0] = 0x9C, tcp[1] = 0x40, tcp[3] = 80, tcp[12] = 6 << 4, tcp[13] = flags, tcp[14] = 0xFF;
  tcp[20] = 2, tcp[21] = 4, tcp[22] = static_cast<std::uint8_t>(mss >> 8), tcp[23] = static_cast<std::uint8_t>(mss);
  std::uint32_t sum = 6 + 24;
  for (std::size_t i = 26; i < f.size(); i += 2) sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  tcp[16] = static_cast<std::uint8_t>(~sum >> 8), tcp[17] = static_cast<std::uint8_t>(~sum);
  return f;
}

std::uint16_t mssOf(const std::vector<std::uint8_t>& f) { return static_cast<std::uint16_t>(f[34 + 22] << 8 | f[34 + 23]); }
// The pseudo-header, the segment and its checksum sum to all ones.
bool checksumHolds(const std::vector<std::uint8_t>& f) {
  std::uint32_t sum = 6 + 24;
  for (std::size_t i = 26; i < f.size(); i += 2) sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// A session with a fast path takes and sends TCP segments that fit one
// datagram: the SYN and SYN-ACK of a connection to or from it announce no
// more, whichever side opens it; between other ports nothing changes.
TEST(Hub, SynsToAndFromAPortWithAFastPathAnnounceAnMssThatFitsOneDatagram) {
  Hub hub;
  auto fast = std::make_shared<FastPathPort>(1405);
  auto plain = std::make_shared<RecordingPort>();
  auto other = std::make_shared<RecordingPort>();
  hub.attach(fast);
  hub.attach(plain);
  hub.attach(other);
  hub.input(fast.get(), frame(0xFF, 1));  // every port learned
  hub.input(plain.get(), frame(0xFF, 2));
  hub.input(other.get(), frame(0xFF, 3));
  fast->frames.clear(), plain->frames.clear(), other->frames.clear();

  hub.input(fast.get(), tcpFrame(2, 1, 0x02, 1460));  // the session opens
  hub.input(plain.get(), tcpFrame(1, 2, 0x12, 1460));  // the answer
  hub.input(plain.get(), tcpFrame(1, 2, 0x02, 8960));  // the far side opens
  hub.input(plain.get(), tcpFrame(1, 2, 0x02, 1200));  // a smaller one stays
  hub.input(plain.get(), tcpFrame(3, 2, 0x02, 1460));  // between two other ports
  hub.input(fast.get(), tcpFrame(2, 1, 0x10, 1460));   // no SYN
  ASSERT_EQ(plain->frames.size(), 2u);
  ASSERT_EQ(fast->frames.size(), 3u);
  ASSERT_EQ(other->frames.size(), 1u);
  EXPECT_EQ(mssOf(plain->frames[0]), 1365);
  EXPECT_EQ(mssOf(fast->frames[0]), 1365);
  EXPECT_EQ(mssOf(fast->frames[1]), 1365);
  EXPECT_EQ(mssOf(fast->frames[2]), 1200);
  EXPECT_EQ(other->frames[0], tcpFrame(3, 2, 0x02, 1460));
  EXPECT_EQ(plain->frames[1], tcpFrame(2, 1, 0x10, 1460));
  for (const auto& f : {plain->frames[0], fast->frames[0], fast->frames[1]}) EXPECT_TRUE(checksumHolds(f));
}

}  // namespace
}  // namespace varnel::testserver
