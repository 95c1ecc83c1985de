// Traffic through whole sessions against the test VPN server: the virtual
// host gets its address by DHCP, then echo requests written into the
// in-memory adapter go through the tunnel to the hub's gateway and its
// replies come back into the adapter, every byte checked. One case per
// mode: one, four and eight connections, half connection, compression and
// the UDP fast path.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/test_echo_traffic.h"
#include "base/log_capture.h"
#include "platform/memory_wintun.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "test_server_fixture.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"

namespace varnel {
namespace {

constexpr std::uint32_t kGateway = testing::kTestGateway;
using testing::echoRequest;

template <typename Pred>
bool eventually(Pred cond, int max_ms = 15000) {
  for (int i = 0; i < max_ms / 5 && !cond(); ++i) sleepMs(5);
  return cond();
}

std::vector<std::uint8_t> payloadFor(std::uint16_t sequence, std::size_t length) {
  return testing::echoPayload(sequence, length);
}

struct Mode {
  const char* name;
  int connections = 1;
  bool half = false;
  bool compress = false;
  bool udp = false;
};

class SessionTraffic : public ::testing::TestWithParam<Mode> {};

TEST_P(SessionTraffic, EchoRepliesComeBackByteForByte) {
  const Mode& mode = GetParam();
  LogCapture log;
  testing::TestServerConfig config;
  config.users = {{"alice", "secret"}};
  testing::TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  MemoryWintun memory;
  VarnelClient* client = varnel_create("127.0.0.1", server.port(), server.hub().c_str(), "alice", "secret");
  ASSERT_NE(client, nullptr);
  client->adapter->loader = &memory;
  varnel_set_verify_certificate(client, false);
  varnel_set_max_connections(client, static_cast<std::uint8_t>(mode.connections));
  varnel_set_half_connection(client, mode.half);
  varnel_set_compression(client, mode.compress);
  varnel_set_udp_acceleration(client, mode.udp);
  ASSERT_EQ(varnel_connect(client), 0) << server.output();
  ASSERT_TRUE(eventually([&] { return varnel_get_assigned_ip(client) != 0; })) << "no DHCP lease";
  if (mode.udp) {
    ASSERT_TRUE(eventually([&] { return log.contains("[udp_accel] UDP acceleration established"); }));
  }
  const std::uint32_t own = varnel_get_assigned_ip(client);

  // Requests of many sizes, the largest that fits a 1500-byte packet.
  std::map<std::uint16_t, std::vector<std::uint8_t>> sent;
  constexpr std::uint16_t kRequests = 200;
  for (std::uint16_t seq = 1; seq <= kRequests; ++seq) {
    std::size_t length = seq == kRequests ? 1472 : (seq * 37u) % 1400 + 1;
    sent[seq] = payloadFor(seq, length);
    memory.injectFromHost(echoRequest(own, seq, sent[seq]));
    if (seq % 20 == 0) sleepMs(2);  // a host's stack does not send all at once
  }
  std::map<std::uint16_t, std::vector<std::uint8_t>> replies;
  ASSERT_TRUE(eventually([&] {
    for (auto& packet : memory.takeToHost()) {
      if (packet.size() < 28 || packet[9] != 1 || packet[20] != 0) continue;  // ICMP echo replies only
      std::uint16_t seq = static_cast<std::uint16_t>(packet[26] << 8 | packet[27]);
      replies[seq].assign(packet.begin() + 28, packet.end());
      EXPECT_EQ((packet[12] << 24 | packet[13] << 16 | packet[14] << 8 | packet[15]), static_cast<int>(kGateway));
    }
    return replies.size() >= kRequests;
  })) << replies.size() << " of " << kRequests << " replies";
  for (const auto& [seq, payload] : sent) EXPECT_EQ(replies[seq], payload) << "sequence " << seq;

  varnel_request_stop(client);
  EXPECT_EQ(varnel_run_data_loop(client), 0);
  CStats stats{};
  ASSERT_EQ(varnel_get_stats(client, &stats), 0);
  EXPECT_GE(stats.packets_sent, kRequests);
  EXPECT_GE(stats.packets_received, kRequests);
  varnel_destroy(client);

  // What the server counted: with the fast path most requests and replies
  // travelled as datagrams (frames over 1419 bytes do not fit one sealed
  // datagram and take the tunnel).
  ASSERT_TRUE(server.waitForEvent("session_ended"));
  std::string ended = server.eventsNamed("session_ended").front();
  auto counter = [&](const std::string& name) {
    std::size_t at = ended.find(" " + name + "=");
    return at == std::string::npos ? -1L : std::stol(ended.substr(at + name.size() + 2));
  };
  if (mode.udp) {
    EXPECT_GE(counter("udp_frames_in"), kRequests / 2) << ended;
    EXPECT_GE(counter("udp_frames_out"), kRequests / 2) << ended;
  } else {
    EXPECT_GE(counter("frames_from_client"), kRequests) << ended;
    EXPECT_GE(counter("frames_to_client"), kRequests) << ended;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionTraffic,
                         ::testing::Values(Mode{"one_connection"}, Mode{"four_connections", 4},
                                           Mode{"eight_connections", 8}, Mode{"half_connection", 4, true},
                                           Mode{"compressed", 1, false, true}, Mode{"compressed_pool", 4, false, true},
                                           Mode{"udp_fast_path", 1, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
