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

}  // namespace
}  // namespace varnel::testserver
