// The hub bridged to a TAP device in a network namespace of its own, with
// a real DHCP server (dnsmasq) and the kernel's ARP on the other side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "test_client.h"
#include "test_frames.h"
#include "test_server_fixture.h"
#include "transport/test_peers.h"

namespace varnel::testserver {
namespace {

using namespace frames;
using varnel::testing::ChildProcess;
using varnel::testing::runCommand;
using varnel::testing::TestServer;
using varnel::testing::TestServerConfig;

class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    ok_ = runCommand({"ip", "netns", "add", name_}) == 0;
  }
  ~Namespace() {
    if (ok_) runCommand({"ip", "netns", "delete", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return runCommand(argv);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

bool isDhcpReply(std::span<const std::uint8_t> f) { return f.size() > 282 && f[23] == 17 && f[35] == 67; }

TEST(TapBridge, RealDhcpServerAndKernelArpBehindTheHub) {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun") ||
      !(std::filesystem::exists("/usr/sbin/dnsmasq") || std::filesystem::exists("/usr/bin/dnsmasq"))) {
    GTEST_SKIP() << "needs root, /dev/net/tun and dnsmasq";
  }
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string tap = "vtstap" + tag;
  Namespace ns("vts-tap-" + tag);
  ASSERT_TRUE(ns.ok());
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  config.extra_args = {"--tap", tap};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  // The device moves into the namespace; the server's descriptor stays.
  ASSERT_EQ(runCommand({"ip", "link", "set", "dev", tap, "netns", ns.name()}), 0);
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.88.0.1/24", "dev", tap}), 0);
  ASSERT_EQ(ns.run({"ip", "link", "set", "dev", tap, "up"}), 0);
  ChildProcess dnsmasq({"ip", "netns", "exec", ns.name(), "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
                        "--port=0", "--interface=" + tap, "--bind-interfaces", "--user=root", "--pid-file=",
                        "--leasefile-ro", "--dhcp-range=10.88.0.50,10.88.0.60,255.255.255.0,1h",
                        "--dhcp-option=3,10.88.0.1", "--dhcp-option=6,10.88.0.1,9.9.9.9"},
                       server.path("dnsmasq.log"));

  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(client.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  client.startBlocks(false);
  const MacAddress mac = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};
  // dnsmasq may still be starting: ask again until it answers.
  std::optional<std::vector<std::uint8_t>> offer;
  for (int i = 0; i < 50 && !offer; ++i) {
    ASSERT_TRUE(client.sendFrame(discover(mac)).ok());
    offer = client.receiveFrame(200, isDhcpReply);
  }
  ASSERT_TRUE(offer) << "no offer from dnsmasq";
  DhcpReply o = readDhcp(*offer);
  EXPECT_EQ(o.type, 2);
  EXPECT_EQ(o.server, ip(10, 88, 0, 1));
  EXPECT_GE(o.yiaddr, ip(10, 88, 0, 50));
  EXPECT_LE(o.yiaddr, ip(10, 88, 0, 60));
  EXPECT_EQ(o.router, ip(10, 88, 0, 1));
  EXPECT_EQ(o.dns2, ip(9, 9, 9, 9));
  ASSERT_TRUE(client.sendFrame(request(mac, o.yiaddr, o.server)).ok());
  // Offers to the repeated discovers may still be on their way.
  auto ack = client.receiveFrame(5000, [](auto f) { return isDhcpReply(f) && readDhcp({f.begin(), f.end()}).type != 2; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(readDhcp(*ack).type, 5);
  // The namespace's kernel answers ARP for its address through the bridge.
  ASSERT_TRUE(client.sendFrame(arpRequest(mac, o.yiaddr, ip(10, 88, 0, 1))).ok());
  auto arp = client.receiveFrame(5000, [](auto f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2; });
  ASSERT_TRUE(arp);
  EXPECT_EQ(u32(*arp, 28), ip(10, 88, 0, 1));
}

// An echo request of `payload` bytes with sequence number `sequence`.
std::vector<std::uint8_t> echoRequest(const MacAddress& from, const MacAddress& to, std::uint32_t source,
                                      std::uint32_t destination, std::uint16_t sequence, std::size_t payload) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + payload, 0xA5);
  putEthernet(f, to, from, 0x0800);
  std::memset(f.data() + 14, 0, 28);
  putIpv4(f, 1, source, destination);
  f[34] = 8;
  w16(f, 38, 0x0BB0);
  w16(f, 40, sequence);
  w16(f, 36, checksum(f, 34, f.size() - 34));
  return f;
}

bool isEchoReply(std::span<const std::uint8_t> f) {
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 0 && f[38] == 0x0B && f[39] == 0xB0;
}

// Bursts of echo requests, a hundred blocks to a message, go through the
// bridge's writer to the namespace's kernel, and its answers come back
// through the reader: every answer arrives whole, in the order asked.
TEST(TapBridge, BurstsKeepTheirOrderThroughTheDeviceBothWays) {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs root and /dev/net/tun";
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string tap = "vtsbur" + tag;
  Namespace ns("vts-bur-" + tag);
  ASSERT_TRUE(ns.ok());
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  config.extra_args = {"--tap", tap};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_EQ(runCommand({"ip", "link", "set", "dev", tap, "netns", ns.name()}), 0);
  ASSERT_EQ(ns.run({"ip", "addr", "add", "10.89.0.1/24", "dev", tap}), 0);
  ASSERT_EQ(ns.run({"ip", "link", "set", "dev", tap, "up"}), 0);

  TestClient client;
  ASSERT_TRUE(client.connect(server.port()).ok());
  auto hello = client.hello();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(client.passwordLogin("VPN", "alice", "wonder", *hello).ok());
  client.startBlocks(false);
  const MacAddress mac = {0x02, 0x45, 0x45, 0x45, 0x45, 0x45};
  const std::uint32_t address = ip(10, 89, 0, 2), kernel = ip(10, 89, 0, 1);
  // The kernel's address on the device, from its answer to ARP (which also
  // tells it where the client is).
  std::optional<std::vector<std::uint8_t>> arp;
  for (int i = 0; i < 20 && !arp; ++i) {
    ASSERT_TRUE(client.sendFrame(arpRequest(mac, address, kernel)).ok());
    arp = client.receiveFrame(250, [](auto f) { return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2; });
  }
  ASSERT_TRUE(arp) << "no ARP answer from the namespace";
  MacAddress kernel_mac;
  std::memcpy(kernel_mac.data(), arp->data() + 22, 6);

  // Rounds of a hundred: fewer than the device queues, so the kernel's
  // answers fit however late the reader runs.
  constexpr std::uint16_t kRounds = 6, kPerRound = 100;
  constexpr std::size_t kPayload = 1000;
  for (std::uint16_t round = 0; round < kRounds; ++round) {
    std::vector<std::uint8_t> message(4 + kPerRound * (4 + 42 + kPayload));
    putU32(message.data(), kPerRound);
    std::size_t used = 4;
    for (std::uint16_t i = 0; i < kPerRound; ++i) {
      auto request = echoRequest(mac, kernel_mac, address, kernel, static_cast<std::uint16_t>(round * kPerRound + i), kPayload);
      used = appendBlock(client.codec(), request, message, used).value();
    }
    ASSERT_TRUE(writeFully(client.codec(), std::span(message).first(used)).ok());
    for (std::uint16_t i = 0; i < kPerRound; ++i) {
      auto reply = client.receiveFrame(5000, isEchoReply);
      ASSERT_TRUE(reply) << "round " << round << ": answer " << i << " missing";
      ASSERT_EQ(reply->size(), 14 + 20 + 8 + kPayload);
      ASSERT_EQ(u16(*reply, 40), round * kPerRound + i) << "answers out of order";
      ASSERT_EQ(checksum(*reply, 34, reply->size() - 34), 0) << "answer " << i << " damaged";
      ASSERT_TRUE(std::all_of(reply->begin() + 42, reply->end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
  }
}

// The server itself inside a namespace, through the fixture's launcher: a
// client in that namespace logs in on its loopback.
TEST(TapBridge, ServerRunsInsideANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string tag = std::to_string(::getpid() % 100000);
  Namespace ns("vts-srv-" + tag);
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.run({"ip", "link", "set", "lo", "up"}), 0);
  TestServerConfig config;
  config.users = {{"alice", "wonder"}};
  config.launcher = {"ip", "netns", "exec", ns.name()};
  TestServer server(config);
  ASSERT_TRUE(server.start()) << server.error();
  // Not reachable from this namespace's loopback...
  TestClient outside;
  EXPECT_FALSE(outside.connect(server.port()).ok());
  // ...but from inside it.
  EXPECT_EQ(ns.run({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port())}), 0)
      << "no listener inside the namespace";
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace varnel::testserver
