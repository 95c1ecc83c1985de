// The virtual host against real peers. A hub namespace holds a TAP
// interface with the hub's gateway address and dnsmasq serving DHCP and
// DHCPv6 on it; the engine's TUN adapter lives in a client namespace. The
// test plays the tunnel: frames the virtual host sends are written into the
// TAP, frames the hub's kernel sends are read from it.
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/log_capture.h"
#include "platform/clock.h"
#include "platform/sleep.h"
#include "session/client.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/dhcp_client.h"
#include "vnic/dhcpv6_client.h"
#include "vnic/host_routes.h"
#include "vnic/static_addressing.h"
#include "platform/test_namespaces.h"
#include "vnic/test_vnic_rig.h"
#include "vnic/virtual_nic.h"

namespace varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TapLink final : public HubLink {
 public:
  explicit TapLink(int fd) : fd_(fd) {}
  Status sendFrame(std::span<const std::uint8_t> frame) override {
    ssize_t n = ::write(fd_, frame.data(), frame.size());
    return n == static_cast<ssize_t>(frame.size()) ? success() : Status(EngineError::WriteFailed);
  }
  void endDhcpWidening() override {}

 private:
  int fd_;
};

// The part of the data loop that the test needs: frames both ways and the
// host's timers, until the condition holds or the time is up.
class MiniLoop {
 public:
  MiniLoop(VarnelClient& client, int tap) : client_(client), tap_(tap), link_(tap) {}

  void start() {
    nic_.random = client_.random;
    nic_.pause_ms = &sleepMs;
    startVirtualHost(client_, *client_.adapter, nic_, link_, now());
  }

  bool runUntil(const std::function<bool()>& done, int limit_ms) {
    std::int64_t deadline = now() + limit_ms;
    while (now() < deadline) {
      if (done()) return true;
      pass();
    }
    return done();
  }

  VirtualNic& nic() { return nic_; }

 private:
  static std::int64_t now() { return systemClock().monotonicMs(); }

  void pass() {
    WintunDevice* device = client_.adapter->device.get();
    pollfd fds[2] = {{tap_, POLLIN, 0}, {device != nullptr ? device->pollDescriptor() : -1, POLLIN, 0}};
    ::poll(fds, 2, 20);
    std::int64_t t = now();
    std::uint8_t frame[2048];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(tap_, frame, sizeof frame);
      if (n <= 0) break;
      std::span<const std::uint8_t> bytes(frame, static_cast<std::size_t>(n));
      std::uint16_t type = n >= 14 ? readU16(bytes, 12) : 0;
      if (nic_.configured && n > 14 && (type == kEtherTypeIpv4 || type == kEtherTypeIpv6)) {
        if (!takeVirtualHostFrame(client_, bytes, *client_.adapter, nic_, link_, t)) {
          deliverToAdapter(client_, *client_.adapter, bytes);
        }
      } else {
        handleInboundFrame(client_, bytes, *client_.adapter, nic_, link_, t);
      }
    }
    if (nic_.configured && device != nullptr) {
      std::uint8_t packet[kReadCopyLimit];
      std::uint8_t out[kReadCopyLimit + kEthernetHeaderSize];
      for (int i = 0; i < 64; ++i) {
        std::optional<std::size_t> length = device->read(packet);
        if (!length) break;
        if (auto framed = encapsulateIpPacket(nic_, std::span<const std::uint8_t>(packet, *length), out)) {
          (void)link_.sendFrame(std::span<const std::uint8_t>(out, *framed));
        }
      }
    }
    runArpDuties(nic_, link_, t, client_.config.garp_interval);
    runDhcpTimers(nic_, link_, t);
    runDhcpv6Timers(client_, nic_, link_, t);
  }

  VarnelClient& client_;
  int tap_;
  TapLink link_;
  VirtualNic nic_;
};

struct HubSide {
  Namespace hub{"vnhub"};
  Namespace client{"vncli"};
  int tap = -1;
  Dnsmasq dnsmasq;

  ~HubSide() {
    if (tap >= 0) ::close(tap);
  }

  // The hub: TAP "hub0" with 10.77.1.1/24 and fd00:77::1/64, dnsmasq on it.
  std::optional<std::string> setUp() {
    if (!hub.made() || !client.made()) return "cannot make network namespaces";
    runProgram(hub.exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"}));
    hub.run([&] { tap = openTap("hub0"); });
    if (tap < 0) return "cannot make the hub's TAP interface";
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "-n", hub.name(), "address", "add", "10.77.1.1/24", "dev", "hub0"},
             {"ip", "-n", hub.name(), "address", "add", "fd00:77::1/64", "dev", "hub0", "nodad"},
             {"ip", "-n", hub.name(), "link", "set", "hub0", "up"},
             {"ip", "-n", hub.name(), "link", "set", "lo", "up"},
             {"ip", "-n", client.name(), "link", "set", "lo", "up"}}) {
      if (runProgram(command) != 0) return "hub set-up failed: " + command[3];
    }
    return dnsmasq.start(hub, "hub0", "10.77.1.", "fd00:77::");
  }
};

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

TEST(VirtualHostWithRealPeers, LeaseFromDnsmasqPingBothWaysRoutesAndCleanUp) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  if (runProgram({"dnsmasq", "--version"}) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  HubSide side;
  if (auto why = side.setUp()) GTEST_SKIP() << *why;
  const std::string cli = side.client.name();
  LogCapture log;

  bool ran = side.client.run([&] {
    // The host's own way out, which the session's own connections (marked)
    // keep.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"},
             {"ip", "address", "add", "192.0.2.2/24", "dev", "up0"},
             {"ip", "link", "set", "up0", "up"},
             {"ip", "link", "set", "up1", "up"},
             {"ip", "route", "add", "default", "via", "192.0.2.1"}}) {
      ASSERT_EQ(runProgram(command), 0) << command[1] << " " << command[2];
    }
    const std::string routes_before = programOutput({"ip", "-4", "route", "show"});
    const std::string rules_before = programOutput({"ip", "rule", "show"}) + programOutput({"ip", "-6", "rule", "show"});
    VarnelClient client;
    client.config.server_address = "198.51.100.7";
    recordServerAddress(client, IpEndpoint{IpAddress::fromIpv4Value(0xC6336407), 443});
    client.config.enable_custom_routes = true;
    client.config.ipv4_include = "10.99.0.0/16\n10.98.7.0/24";
    ASSERT_TRUE(client.adapter->open(client).ok());
    MiniLoop loop(client, side.tap);
    loop.start();

    // A lease from dnsmasq, applied to the TUN interface.
    ASSERT_TRUE(loop.runUntil([&] { return loop.nic().configured; }, 15000)) << side.dnsmasq.log();
    std::uint32_t leased = client.assigned_ip.load();
    EXPECT_GE(leased, 0x0A4D0132u);
    EXPECT_LE(leased, 0x0A4D0163u);
    EXPECT_EQ(client.assigned_mask.load(), 0xFFFFFF00u);
    EXPECT_EQ(client.gateway_ip.load(), 0x0A4D0101u);
    EXPECT_THAT(programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}),
                HasSubstr("inet " + dotted(leased) + "/24"));
    EXPECT_TRUE(log.contains("Received DHCP Ack"));

    // The full tunnel's halves and the split-tunnel routes, bound to the
    // tunnel in the session's table; the host's main table has none of the
    // session's.
    std::string routes = tunnelTableRoutes();
    EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 via 10.77.1.1 dev varnel-vpn"));
    EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 via 10.77.1.1 dev varnel-vpn"));
    EXPECT_THAT(routes, HasSubstr("10.99.0.0/16 via 10.77.1.1 dev varnel-vpn"));
    EXPECT_THAT(routes, HasSubstr("10.98.7.0/24 via 10.77.1.1 dev varnel-vpn"));
    EXPECT_THAT(routes, HasSubstr("10.77.1.0/24 dev varnel-vpn"));
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show"}), routes_before);

    // Ping through the tunnel, from the client to the hub and back.
    Background to_hub({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.1.1"});
    ASSERT_TRUE(loop.runUntil([&] { return to_hub.exited().has_value(); }, 10000));
    EXPECT_EQ(to_hub.exited(), std::optional<int>(0));
    EXPECT_TRUE(loop.nic().gateway_mac_known);
    Background from_hub(side.hub.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", dotted(leased)}));
    ASSERT_TRUE(loop.runUntil([&] { return from_hub.exited().has_value(); }, 10000));
    EXPECT_EQ(from_hub.exited(), std::optional<int>(0));

    // DHCPv6 from the same server, answered through the host's neighbour
    // advertisement of its link-local address.
    EXPECT_TRUE(loop.runUntil([&] { return client.assigned_ipv6.has_value(); }, 8000)) << side.dnsmasq.log();
    if (client.assigned_ipv6) {
      EXPECT_EQ((*client.assigned_ipv6)[0], 0xfd);
      EXPECT_EQ((*client.assigned_ipv6)[1], 0x00);
      EXPECT_EQ((*client.assigned_ipv6)[3], 0x77);
    }

    // Every other packet to the server goes through the tunnel; the
    // session's own (marked) keep the host's way out.
    EXPECT_THAT(programOutput({"ip", "-4", "route", "get", "198.51.100.7"}), HasSubstr("dev varnel-vpn"));
    EXPECT_THAT(programOutput({"ip", "-4", "route", "get", "198.51.100.7", "mark", std::to_string(kOwnTrafficMark)}),
                HasSubstr("via 192.0.2.1 dev up0"));

    // Closing removes the routes, then the interface with its address, and
    // the session's rules.
    client.adapter->close();
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show"}), routes_before);
    EXPECT_EQ(programOutput({"ip", "rule", "show"}) + programOutput({"ip", "-6", "rule", "show"}), rules_before);
    EXPECT_EQ(engineRouting(), "");
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
  });
  ASSERT_TRUE(ran);
  EXPECT_THAT(programOutput({"ip", "-n", cli, "-o", "link", "show"}), Not(HasSubstr("varnel-vpn")));
}

// The real address and route commands on a TUN interface: a renewal that
// brings another address, and a refusal followed by a lease with another
// router, each set the tunnel's address again; the full tunnel's halves and
// the split-tunnel routes are on the interface afterwards, through the
// router of the lease.
TEST(VirtualHostWithRealPeers, ASecondAddressConfigurationMovesTheFullAndSplitRoutesToItsRouter) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    VnicRig rig;
    rig.client.adapter->loader = &systemLibraryLoader();
    rig.client.adapter->runner = nullptr;  // the adapter's HostCommandRunner
    rig.client.config.enable_custom_routes = true;
    rig.client.config.ipv4_include = "10.66.0.0/16\n10.65.3.0/24";
    ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
    rig.start();
    std::uint32_t xid = rig.nic.dhcp.xid;
    auto routes = [] { return tunnelTableRoutes(); };
    auto address = [] { return programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}); };
    auto expectSplitRoutesVia = [&](const std::string& router) {
      std::string shown = routes();
      EXPECT_THAT(shown, HasSubstr("0.0.0.0/1 via " + router)) << shown;
      EXPECT_THAT(shown, HasSubstr("128.0.0.0/1 via " + router)) << shown;
      EXPECT_THAT(shown, HasSubstr("10.66.0.0/16 via " + router)) << shown;
      EXPECT_THAT(shown, HasSubstr("10.65.3.0/24 via " + router)) << shown;
      EXPECT_THAT(programOutput({"ip", "-4", "route", "get", "203.0.113.9"}),
                  HasSubstr("via " + router + " dev varnel-vpn"));
      EXPECT_TRUE(rig.client.adapter->routes_active);
    };

    rig.inbound(leaseReply(kDhcpOffer, xid, 0x0A000005));
    rig.inbound(leaseReply(kDhcpAck, xid, 0x0A000005, 0x0A000001, 120));
    ASSERT_TRUE(rig.nic.configured);
    EXPECT_THAT(address(), HasSubstr("inet 10.0.0.5/24"));
    expectSplitRoutesVia("10.0.0.1");

    // The renewal's answer moves the host to another address.
    std::int64_t bound = rig.nic.dhcp.bound_at_ms;
    runDhcpTimers(rig.nic, rig.link, bound + 60000);
    ASSERT_TRUE(rig.take(leaseReply(kDhcpAck, xid, 0x0A000009, 0x0A000001, 120)));
    EXPECT_THAT(address(), HasSubstr("inet 10.0.0.9/24"));
    EXPECT_THAT(address(), Not(HasSubstr("10.0.0.5")));
    expectSplitRoutesVia("10.0.0.1");

    // The next renewal is refused; the new lease has another router.
    bound = rig.nic.dhcp.bound_at_ms;
    runDhcpTimers(rig.nic, rig.link, bound + 60000);
    ASSERT_TRUE(rig.take(dhcpReply(xid, 0, concat({Bytes{53, 1, 6}, u32Option(54, 0x0A000001)}))));
    runDhcpTimers(rig.nic, rig.link, bound + 63000);
    ASSERT_TRUE(rig.take(leaseReply(kDhcpOffer, xid, 0x0A00000B)));
    ASSERT_TRUE(rig.take(dhcpReply(xid, 0x0A00000B,
                                   concat({Bytes{53, 1, 5}, u32Option(1, 0xFFFFFF00), u32Option(3, 0x0A000002),
                                           u32Option(51, 120), u32Option(54, 0x0A000001)}))));
    EXPECT_THAT(address(), HasSubstr("inet 10.0.0.11/24"));
    expectSplitRoutesVia("10.0.0.2");
    EXPECT_THAT(routes(), Not(HasSubstr("via 10.0.0.1")));

    rig.client.adapter->close();
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show"}), "");
    EXPECT_EQ(engineRouting(), "");
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
  });
  ASSERT_FALSE(failure) << *failure;
}

// A static IPv4 client on a TUN interface with the real commands: the
// connect's address step puts the address on, the virtual host's start
// adds the split-tunnel routes through the static gateway (no lease ever
// asks for them), and close takes them off with the interface.
TEST(VirtualHostWithRealPeers, AStaticAddressGetsItsSplitRoutesOnTheTunnel) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    VnicRig rig;
    rig.client.adapter->loader = &systemLibraryLoader();
    rig.client.adapter->runner = nullptr;  // the adapter's HostCommandRunner
    rig.client.config.static_ip.emplace();
    rig.client.config.static_ip->static_ipv4 = "10.0.0.5";
    rig.client.config.static_ip->static_ipv4_gateway = "10.0.0.1";
    rig.client.config.enable_custom_routes = true;
    rig.client.config.ipv4_include = "10.66.0.0/16\n10.65.3.0/24";
    ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
    // The connect's adapter steps, then the data loop's start.
    ASSERT_TRUE(applyStaticAddressing(rig.client).ok());
    requestRoutesAtConnect(rig.client);
    EXPECT_THAT(programOutput({"ip", "-4", "address", "show", "dev", "varnel-vpn"}), HasSubstr("inet 10.0.0.5/24"));
    EXPECT_THAT(tunnelTableRoutes(), Not(HasSubstr("10.66.0.0")));
    rig.start();
    ASSERT_TRUE(rig.nic.configured);
    std::string shown = tunnelTableRoutes();
    EXPECT_THAT(shown, HasSubstr("10.66.0.0/16 via 10.0.0.1")) << shown;
    EXPECT_THAT(shown, HasSubstr("10.65.3.0/24 via 10.0.0.1")) << shown;
    EXPECT_TRUE(rig.client.adapter->routes_active);
    EXPECT_TRUE(rig.log.contains("[ROUTING] Split-tunnel configured with 2 route(s)"));

    rig.client.adapter->close();
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show"}), Not(HasSubstr("10.66.0.0")));
    EXPECT_EQ(engineRouting(), "");
    EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
  });
  ASSERT_FALSE(failure) << *failure;
}

}  // namespace
}  // namespace varnel
