// The UDP fast path against the engine's own datagram code: a probe binds
// the session, a sealed (or plain) ping to the gateway comes back by UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dataplane/udp_accel.h"
#include "platform/unique_fd.h"
#include "udp_fast_path.h"
#include "test_client.h"
#include "test_frames.h"
#include "test_server_fixture.h"

namespace varnel::testserver {
namespace {

using namespace frames;
using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

// The client's MAC address, used as the source of the frames the test sends.
constexpr MacAddress kClientMac = {0x02, 0x33, 0x33, 0x33, 0x33, 0x33};

// A loopback UDP socket on a port the system picks, because `sin_port` is left 0.
class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  void sendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // The next datagram whose first byte satisfies `type_ok`, within timeout_ms.
  std::optional<std::vector<std::uint8_t>> receive(int timeout_ms, bool (*type_ok)(std::uint8_t)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t buffer[2048];
    // Waits in 50 ms polls; datagrams whose type is rejected are read and thrown away, so a
    // keep-alive does not end the wait.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      if (n > 0 && type_ok(buffer[0])) return std::vector<std::uint8_t>(buffer, buffer + n);
    }
    return std::nullopt;
  }

 private:
  platform::UniqueFd fd_;
};

// These match the server's type byte: 4 marks a probe, and data has its low two bits equal to 1
// with the probe bit clear. A keep-alive (2) matches neither.
bool isProbe(std::uint8_t t) { return (t & 4) != 0; }
bool isData(std::uint8_t t) { return (t & 4) == 0 && (t & 3) == 1; }

// A hashed-password login that offers UDP acceleration; the welcome.
Result<Pack> loginOfferingUdp(TestClient& client, const TestServer& server) {
  // Each call offers 32 new random bytes as the client's UDP key material; the result is the
  // server's welcome pack.
  if (auto c = client.connect(server.port()); !c.ok()) return c.error();
  auto hello = client.hello();
  if (!hello.ok()) return hello.error();
  Pack login = TestClient::passwordLoginPack("VPN", "alice", "wonder", *hello);
  std::array<std::uint8_t, 32> offered{};
  systemRandom().fill(offered);
  if (auto added = addUdpAccelerationFields(login, std::span<const std::uint8_t, 32>(offered)); !added.ok()) {
    return added.error();
  }
  return client.exchange(login);
}

TEST(UdpAccel, ProbeBindsAndPingsReturnByUdp) {
  // The same scenario runs twice, once with sealed datagrams and once with plain ones, each
  // against a new server.
  for (bool encrypted : {true, false}) {
    TestServerConfig config;
    config.users = {{"alice", "wonder"}};
    config.extra_args = {"--udp-encryption", encrypted ? "on" : "off"};
    TestServer server(config);
    ASSERT_TRUE(server.start()) << server.error();
    TestClient client;
    auto welcome = loginOfferingUdp(client, server);
    ASSERT_TRUE(welcome.ok());
    ASSERT_EQ(welcome->firstInt("use_udp_acceleration"), 1u);
    EXPECT_EQ(welcome->firstInt("udp_acceleration_use_encryption"), encrypted ? 1u : 0u);
    auto port = welcome->firstInt("udp_acceleration_client_port");
    auto server_send = welcome->firstBytes("bulk_on_rudp_send_key", PackValueType::Data);
    auto server_recv = welcome->firstBytes("bulk_on_rudp_recv_key", PackValueType::Data);
    ASSERT_TRUE(port && server_send && server_recv);
    ASSERT_EQ(server_send->size(), 16u);

    // The engine's record, keyed the way its login fills it.
    UdpAccel accel;
    accel.use_encryption = encrypted;
    // The directions cross: the key the server receives with is the one this client transmits
    // with, and the reverse.
    std::copy(server_recv->begin(), server_recv->end(), accel.tx_key.begin());
    std::copy(server_send->begin(), server_send->end(), accel.rx_key.begin());
    // The MAC keys are the SHA-1 of the AES keys, so both sides derive them without sending more.
    accel.tx_hmac_key = sha1Of(accel.tx_key);
    accel.rx_hmac_key = sha1Of(accel.rx_key);

    UdpSocket udp;
    std::array<std::uint8_t, kUdpControlPacketSize> probe{};
    // A probe only binds the session's endpoint; it carries no frame.
    buildControlPacket(probe, UdpAccelPacketType::nat_t_probe, systemRandom());
    udp.sendTo(static_cast<std::uint16_t>(*port), probe);
    ASSERT_TRUE(udp.receive(5000, isProbe)) << "probe answer";
    EXPECT_TRUE(server.waitForEvent("udp_bound"));

    // Until the client sends data by UDP, answers come over TLS.
    client.startBlocks(false);
    auto echo = ping(kClientMac, kGatewayMac, ip(10, 77, 0, 10), ip(10, 77, 0, 1));
    ASSERT_TRUE(client.sendFrame(echo).ok());
    // Byte 23 is the IPv4 protocol (1, ICMP) and byte 34 the ICMP type (0, echo reply) in an
    // untagged Ethernet frame.
    EXPECT_TRUE(client.receiveFrame(5000, [](auto f) { return f.size() > 34 && f[23] == 1 && f[34] == 0; }));
    EXPECT_FALSE(udp.receive(100, isData));
    // Counter 1 is the client's first data datagram on this path.
    auto length = buildDataPacket(accel, 1, echo, systemRandom());
    ASSERT_TRUE(length);
    udp.sendTo(static_cast<std::uint16_t>(*port), std::span(accel.tx_buf.data(), *length));
    auto reply = udp.receive(5000, isData);
    ASSERT_TRUE(reply) << "echo reply by UDP, encrypted=" << encrypted;
    UdpDrop why{};
    auto opened = openDataPacket(accel, *reply, why);
    ASSERT_TRUE(opened) << "the engine opens what the server sealed, drop " << int(why);
    ASSERT_GE(opened->frame.size(), 35u);
    EXPECT_EQ(opened->frame[23], 1);
    EXPECT_EQ(opened->frame[34], 0) << "ICMP echo reply";
    // The server's first sealed datagram on this session carries counter 1.
    EXPECT_EQ(opened->counter, 1u);

    // DHCP answers stay on TLS even while the path carries IP packets.
    ASSERT_TRUE(client.sendFrame(discover(kClientMac)).ok());
    // Byte 23 equal to 17 is UDP, and byte 35 the low byte of source port 67, a DHCP server
    // answer, which the server keeps off UDP.
    EXPECT_TRUE(client.receiveFrame(5000, [](auto f) { return f.size() > 282 && f[23] == 17 && f[35] == 67; }));
    EXPECT_FALSE(udp.receive(100, isData));

    if (encrypted) {
      // A datagram whose tag does not match is dropped: no answer comes.
      auto again = buildDataPacket(accel, 2, echo, systemRandom());
      // The last byte lies inside the 20-byte HMAC tag, so the datagram fails authentication.
      accel.tx_buf[*again - 1] ^= 0xFF;
      udp.sendTo(static_cast<std::uint16_t>(*port), std::span(accel.tx_buf.data(), *again));
      EXPECT_FALSE(udp.receive(300, isData));
    }
    client.tls().close();
    // Exactly one frame each way went by UDP: the ping and its reply. The tampered datagram and
    // the probe are not counted.
    EXPECT_TRUE(server.waitForEvent("session_ended", {"udp_frames_in=1", "udp_frames_out=1"}));
  }
}

TEST(UdpAccel, RefusedWhenSwitchedOff) {
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  // With acceleration switched off, the welcome refuses the offer and sends no keys.
  config.extra_args = {"--udp-accel", "off"};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  TestClient client;
  auto welcome = loginOfferingUdp(client, server);
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ(welcome->firstInt("use_udp_acceleration"), 0u);
  EXPECT_FALSE(welcome->findElement("bulk_on_rudp_send_key"));
}

}  // namespace
}  // namespace varnel::testserver
