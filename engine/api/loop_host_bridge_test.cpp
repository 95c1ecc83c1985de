// The engine's loop host: the virtual host's frames leave as one-block
// messages on the codec the loop chooses, its timers run on the loop's
// clock, and the lease ends the half-connection widening of the primary.
#include "api/loop_host_bridge.h"

#include <gtest/gtest.h>

#include "dataplane/block_codec.h"
#include "dataplane/connection_manager.h"
#include "vnic/test_vnic_rig.h"

namespace varnel {
namespace {

struct Written {
  std::vector<Bytes> messages;
  static Result<std::size_t> write(void* context, std::span<const std::uint8_t> bytes) {
    static_cast<Written*>(context)->messages.emplace_back(bytes.begin(), bytes.end());
    return bytes.size();
  }
  // The frame of a one-block message: block count 1, size, the frame.
  std::vector<Bytes> frames() const {
    std::vector<Bytes> out;
    for (const Bytes& m : messages) {
      if (m.size() >= 8 && readU32(m, 0) == 1 && readU32(m, 4) == m.size() - 8) out.emplace_back(m.begin() + 8, m.end());
    }
    return out;
  }
};

struct BridgeRig : VnicRig {
  Written written;
  BlockCodec codec;
  SendChooser send;
  EngineLoopHost host{client};
  BridgeRig() {
    openAdapter();
    codec.reset(nullptr, &Written::write, &written);
    send.fallback = &codec;
  }
};

// A live pool whose primary connection the loop widened for DHCP.
ConnectionManager& widenedPrimary(BridgeRig& rig, ConnectionDirection assigned) {
  ConnectionManager& pool = *rig.client.connection_manager;
  pool.live = true;
  pool.primary_widened = true;
  pool.count = 1;
  pool.slots[0].in_use = true;
  pool.slots[0].primary = true;
  pool.slots[0].direction = ConnectionDirection::bidirectional;
  pool.slots[0].assigned_direction = assigned;
  return pool;
}

TEST(EngineLoopHost, RunsTheVirtualHostOverTheChosenCodec) {
  BridgeRig rig;
  // The loop's clock is not the wall clock.
  std::int64_t t = 5000;
  rig.host.start(rig.send, t);
  auto frames = rig.written.frames();
  ASSERT_EQ(frames.size(), 3u);  // probe, DISCOVER, Solicit
  EXPECT_EQ(readU16(frames[0], 12), kEtherTypeArp);
  EXPECT_EQ(frames[1].size(), kDhcpShortFrameSize);
  EXPECT_FALSE(rig.host.configured());
  // The DISCOVER's repetition is the first timer.
  EXPECT_EQ(rig.host.nextTimerDueMs(t + 300), t + 300 + kDhcpRetryIntervalMs);

  // Retries follow the loop's time.
  rig.written.messages.clear();
  rig.host.runDhcpTimers(rig.send, t + 300 + 2999);
  EXPECT_TRUE(rig.written.frames().empty());
  rig.host.runDhcpTimers(rig.send, t + 300 + 3000);
  EXPECT_EQ(rig.written.frames().size(), 1u);
}

TEST(EngineLoopHost, TheLeaseEndsTheWideningOfThePrimary) {
  BridgeRig rig;
  ConnectionManager& pool = widenedPrimary(rig, ConnectionDirection::server_to_client);
  rig.host.start(rig.send, 0);
  std::uint32_t xid = readU32(rig.written.frames()[1], 46);
  rig.host.handleFrame(leaseReply(kDhcpOffer, xid, 0x0A000005), rig.send, 10);
  EXPECT_TRUE(pool.primary_widened);
  rig.host.handleFrame(leaseReply(kDhcpAck, xid, 0x0A000005), rig.send, 20);
  EXPECT_TRUE(rig.host.configured());
  EXPECT_FALSE(pool.primary_widened);
  EXPECT_EQ(pool.slots[0].direction, ConnectionDirection::server_to_client);

  // Configured: IP frames for the host are taken, others left to the loop.
  Bytes renewal_answer = leaseReply(kDhcpAck, xid, 0x0A000005);
  EXPECT_FALSE(rig.host.takeFrame(ipv4Frame(40, rig.client.adapter->mac), rig.send, 30));
  EXPECT_FALSE(rig.host.takeFrame(renewal_answer, rig.send, 30));  // no renewal is running
  pool.slots[0].in_use = false;
  pool.live = false;
}

TEST(EngineLoopHost, AStaticAddressEndsTheWideningOfThePrimaryAtStart) {
  BridgeRig rig;
  rig.client.config.static_ip.emplace();
  rig.client.config.static_ip->static_ipv4 = "10.0.0.5";
  ConnectionManager& pool = widenedPrimary(rig, ConnectionDirection::client_to_server);
  rig.host.start(rig.send, 0);
  EXPECT_TRUE(rig.host.configured());
  EXPECT_FALSE(pool.primary_widened);
  EXPECT_EQ(pool.slots[0].direction, ConnectionDirection::client_to_server);
  pool.slots[0].in_use = false;
  pool.live = false;
}

TEST(EngineLoopHost, AdapterPackets) {
  BridgeRig rig;
  ASSERT_TRUE(rig.host.adapterUsable());
  EXPECT_GE(rig.host.adapterDescriptor(), 0);
  rig.memory.injectFromHost(Bytes(60, 0x45));
  auto packet = rig.host.receivePacket();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->size(), 60u);
  EXPECT_FALSE(rig.host.receivePacket().has_value());
  EXPECT_TRUE(rig.host.writePacket(Bytes(20, 0x45)).ok());
  EXPECT_EQ(rig.memory.takeToHost().size(), 1u);
  rig.client.adapter->close();
  EXPECT_FALSE(rig.host.adapterUsable());
  EXPECT_EQ(rig.host.adapterDescriptor(), platform::kInvalidSocket);
  EXPECT_EQ(rig.host.writePacket(Bytes(20, 0x45)).error(), EngineError::DeviceNotOpen);
}

}  // namespace
}  // namespace varnel
