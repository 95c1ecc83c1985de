/*
 * Tests for the adapter step of a connect, run against an in-memory Wintun driver and a runner
 * that records host commands instead of running them. OpenRig wires a client to fixed random
 * bytes, a manual clock, the given library loader and that recorder. Each test then opens
 * client.adapter itself and checks the device, the log lines and the driver's counters. One test
 * clears the runner so the host's own command runner is used, inside a network namespace of its
 * own. The last tests cover the text helpers for addresses, prefixes and masks.
 */
#include "vnic/adapter_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_capture.h"
#include "platform/memory_wintun.h"
#include "platform/recording_process_runner.h"
#include "platform/test_namespaces.h"
#include "session/client.h"
#include "vnic/address_text.h"
#include "vnic/host_routes.h"
#include "vnic/static_addressing.h"
#include "vnic/test_vnic_rig.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;

// Hands out bytes counting down from 0xFF (0xFF, 0xFE, 0xFD, ...), so the MAC that open draws is
// known in advance; being a uint8_t, next wraps from 0 back to 0xFF.
class FixedRandom final : public RandomSource {
 public:
  std::uint8_t next = 0xFF;
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next--;
  }
};

using Lines = std::vector<std::string>;

// Starts from default driver options and lets the lambda set only the fields a row cares about.
template <typename Fn>
MemoryWintun::Options options(Fn&& set) {
  MemoryWintun::Options o;
  set(o);
  return o;
}

// With runner set, hostCommands() returns nullptr, so open neither binds host commands nor starts
// the supervisor. Every command lands in the recorder, and the clock's start value becomes the
// device's opened_ms.
struct OpenRig {
  VarnelClient client;
  FixedRandom random;
  ManualClock clock{1700000000123};
  RecordingProcessRunner runner;
  LogCapture log;

  explicit OpenRig(LibraryLoader& loader) {
    client.random = &random;
    client.clock = &clock;
    // open reads *loader, so the seam must point at the in-memory driver before open is called.
    client.adapter->loader = &loader;
    client.adapter->runner = &runner;
  }
};

TEST(AdapterOpen, OpensTheInMemoryAdapter) {
  MemoryWintun memory;
  OpenRig rig(memory);
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  AdapterWrapper& wrapper = *rig.client.adapter;
  EXPECT_TRUE(wrapper.live);
  EXPECT_TRUE(wrapper.real_adapter);
  EXPECT_TRUE(wrapper.is_up);
  ASSERT_NE(wrapper.device, nullptr);
  // Shorter than the 32-byte name limit, so the name is kept whole.
  EXPECT_EQ(wrapper.name, "Varnel VPN");
  EXPECT_EQ(wrapper.device->nameText(), "Varnel VPN");
  // 0xFF AND 0xFC OR 0x02, then the bytes as drawn.
  EXPECT_EQ(wrapper.mac, (MacAddress{0xFE, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA}));
  EXPECT_EQ(wrapper.device->mac, wrapper.mac);
  EXPECT_EQ(wrapper.device->opened_ms, 1700000000123);
  // This LUID is above UINT32_MAX, so open's index check fails and interface_index stays 0.
  EXPECT_EQ(wrapper.device->luid, 0x4D454D0000000001ull);
  EXPECT_GE(wrapper.device->pollDescriptor(), 0);
  MemoryWintun::Counts counts = memory.counts();
  EXPECT_EQ(counts.adapter_name, "Varnel VPN");
  EXPECT_EQ(counts.tunnel_type, "Varnel");
  EXPECT_EQ(counts.capacity, 0x400000u);
  EXPECT_EQ(rig.log.texts(), Lines{"Wintun adapter created: Varnel VPN"});

  // close ends the session, closes the adapter and releases the library once each, then resets
  // device.
  wrapper.close();
  EXPECT_FALSE(wrapper.is_up);
  EXPECT_EQ(wrapper.device, nullptr);
  counts = memory.counts();
  EXPECT_EQ(counts.sessions_ended, 1);
  EXPECT_EQ(counts.adapters_closed, 1);
  EXPECT_EQ(counts.releases, 1);
  // real_adapter is still set, so close runs its route and rule steps again, but with no device
  // the library is not released a second time.
  wrapper.close();  // harmless
  EXPECT_EQ(memory.counts().releases, 1);
}

// An in-memory adapter is no interface of the host's: with the host's own
// command runner (the default) nothing reaches the host, whatever its
// made-up LUID would name as an index (the loopback's, 1). In a namespace
// of the test's own (root only; skipped otherwise).
TEST(AdapterOpen, AnInMemoryAdapterLeavesTheHostAlone) {
  // Creating a namespace needs root; without it the test is skipped rather than failed.
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    ASSERT_EQ(runProgram({"ip", "link", "set", "lo", "up"}), 0);
    // Snapshot of the host's addresses, IPv4 and IPv6 rules, and every routing table; it must be
    // the same before open and after close.
    auto host = [] {
      return programOutput({"ip", "address", "show"}) + programOutput({"ip", "rule", "show"}) +
             programOutput({"ip", "-6", "rule", "show"}) + programOutput({"ip", "route", "show", "table", "all"}) +
             programOutput({"ip", "-6", "route", "show", "table", "all"});
    };
    const std::string before = host();
    MemoryWintun memory;
    OpenRig rig(memory);
    // With no runner, commands go to the wrapper's own HostCommandRunner, so hostCommands() is
    // non-null here. It stays unbound because interface_index is 0.
    rig.client.adapter->runner = nullptr;
    ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
    EXPECT_FALSE(rig.client.adapter->hostCommands()->bound());
    rig.client.adapter->configure(0x0A000005, 0xFFFFFF00, 0x0A000001);
    // Even the full-tunnel request leaves routes_active false and the host unchanged when the
    // adapter has no interface index.
    configureFullTunnel(*rig.client.adapter, 0x0A000001);
    EXPECT_FALSE(rig.client.adapter->routes_active);
    EXPECT_EQ(host(), before);
    rig.client.adapter->close();
    EXPECT_EQ(host(), before);
  });
  // The namespace helper hands back the child's failure text, if any, for the assertion message.
  ASSERT_FALSE(failure) << *failure;
}

// Each row makes one driver call fail. When the load itself fails nothing was loaded, so there are
// 0 releases; later failures release the library once. Only a failed session start had an adapter
// to close.
TEST(AdapterOpen, FailuresLogTheirLinesAndUndoWhatWasOpened) {
  const std::string hint_tail = " and place wintun.dll in the application directory or System32.";
  const std::string location(wintunDownloadLocation());
  struct Row {
    const char* name;
    MemoryWintun::Options options;
    EngineError error;
    Lines lines;
    int releases;
    int adapters_closed;
  };
  const Row rows[] = {
      {"library missing",
       options([](auto& o) { o.load_fails = true; }),
       EngineError::WintunNotFound,
       {"Failed to load wintun.dll \xE2\x80\x94 Wintun driver not installed.", "Download from: " + location + hint_tail,
        "Wintun initialization failed. VPN tunnel cannot be created.", "Ensure Wintun is installed: " + location},
       0,
       0},
      {"function missing",
       options([](auto& o) { o.missing_function = "WintunGetAdapterLUID"; }),
       EngineError::WintunNotFound,
       {"Wintun initialization failed. VPN tunnel cannot be created.", "Ensure Wintun is installed: " + location},
       1,
       0},
      {"adapter refused", options([](auto& o) { o.create_fails = true; }), EngineError::CreateAdapterFailed, {"WintunCreateAdapter failed"}, 1, 0},
      {"session refused",
       options([](auto& o) { o.start_session_fails = true; }),
       EngineError::StartSessionFailed,
       {"WintunStartSession failed"},
       1,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryWintun memory(row.options);
    OpenRig rig(memory);
    Status opened = rig.client.adapter->open(rig.client);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), row.error);
    EXPECT_EQ(rig.log.texts(), row.lines);
    // 7 is the adapter-failed disconnect reason that open stores on every failure path.
    EXPECT_EQ(rig.client.disconnect_reason.load(), 7);
    // open sets real_adapter before the driver open, so it stays true after a failure while device
    // stays null; close must still cope with that state.
    EXPECT_TRUE(rig.client.adapter->real_adapter);
    EXPECT_EQ(rig.client.adapter->device, nullptr);
    EXPECT_EQ(memory.counts().releases, row.releases);
    EXPECT_EQ(memory.counts().adapters_closed, row.adapters_closed);
    rig.client.adapter->close();
    EXPECT_FALSE(rig.client.adapter->is_up);
  }
}

// For every value of the first byte, the low two bits come out as 10 binary (locally administered,
// unicast) and the upper six bits are kept. Example: 0xFF gives 0xFE.
TEST(AdapterOpen, TheOwnMacIsAlwaysLocalUnicast) {
  struct AllBytes final : RandomSource {
    std::uint8_t value = 0;
    void fill(std::span<std::uint8_t> out) override {
      for (auto& b : out) b = value;
    }
  } random;
  for (int first = 0; first < 256; ++first) {
    random.value = static_cast<std::uint8_t>(first);
    MacAddress mac = randomLocalMac(random);
    ASSERT_EQ(mac[0] & 0x03, 0x02) << first;
    ASSERT_EQ(mac[0] & 0xFC, first & 0xFC) << first;
  }
}

TEST(WintunDevice, PacketsInAndOut) {
  // A to-host ring of 3000 bytes fits exactly two 1500-byte packets.
  MemoryWintun memory(options([](auto& o) { o.to_host_capacity = 3000; }));
  OpenRig rig(memory);
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  WintunDevice& device = *rig.client.adapter->device;

  std::vector<std::uint8_t> packet(1500, 0x45);
  ASSERT_TRUE(device.write(packet).ok());
  ASSERT_TRUE(device.write(packet).ok());
  // The third does not fit the ring until the host takes the first two.
  Status full = device.write(packet);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), EngineError::WriteFailed);
  // The refused third write is not counted: 2 packets and 3000 bytes.
  EXPECT_EQ(device.packets_to_host, 2u);
  EXPECT_EQ(device.bytes_to_host, 3000u);
  // Draining the ring makes room again, so the next write succeeds.
  EXPECT_EQ(memory.takeToHost().size(), 2u);
  EXPECT_TRUE(device.write(packet).ok());

  std::uint8_t buffer[kReadCopyLimit];
  EXPECT_FALSE(device.read(buffer).has_value());
  // A 3000-byte packet is longer than kReadCopyLimit, so the read returns only the copied 2048
  // bytes. bytes_from_host counts copied bytes, giving 2048 + 1 = 2049.
  memory.injectFromHost(std::vector<std::uint8_t>(3000, 0x60));
  memory.injectFromHost(std::vector<std::uint8_t>(1, 0x45));
  EXPECT_EQ(device.read(buffer), std::optional<std::size_t>(2048));  // copied up to the limit
  EXPECT_EQ(device.read(buffer), std::optional<std::size_t>(1));
  EXPECT_FALSE(device.read(buffer).has_value());
  EXPECT_EQ(device.packets_from_host, 2u);
  EXPECT_EQ(device.bytes_from_host, 2049u);

  // After close, writes fail with DeviceNotOpen, reads find nothing and the poll descriptor is -1.
  device.close();
  EXPECT_EQ(device.write(packet).error(), EngineError::DeviceNotOpen);
  EXPECT_FALSE(device.read(buffer).has_value());
  EXPECT_EQ(device.pollDescriptor(), -1);
}

TEST(WintunDevice, ConfigureRunsTheAddressCommand) {
  MemoryWintun memory;
  OpenRig rig(memory);
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  WintunDevice& device = *rig.client.adapter->device;
  struct Row {
    const char* name;
    Result<ProcessOutcome> outcome;
    bool ok;
  };
  // A non-zero exit and a command that cannot start both surface as ConfigureFailed. Only exit 0
  // sets address_set.
  const Row rows[] = {
      {"exit 0", RecordingProcessRunner::exitedWith(0), true},
      {"exit 1 is a failure", RecordingProcessRunner::exitedWith(1), false},
      {"cannot start", EngineError::FileNotFound, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.runner.clear();
    rig.log.clear();
    // Reset between rows so each row's outcome alone decides address_set.
    device.address_set = false;
    rig.runner.script(row.outcome);
    Status configured = device.configure(0x0A000005, 0xFFFFFF00, 0);
    EXPECT_EQ(configured.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(configured.error(), EngineError::ConfigureFailed);
    }
    EXPECT_EQ(device.address_set, row.ok);
    // Goes through cmd.exe with the hub-side name quoted; a gateway of 0 is written as 0.0.0.0.
    const std::string text = "netsh interface ip set address name=\"Varnel VPN\" static 10.0.0.5 255.255.255.0 0.0.0.0";
    EXPECT_THAT(rig.runner.commands(), ElementsAre(std::vector<std::string>{"cmd.exe", "/C", text}));
    EXPECT_THAT(rig.runner.limits(), ElementsAre(kHostCommandTimeLimitMs));
    EXPECT_EQ(rig.log.texts(), Lines{"Running: " + text});
  }
  // The last row failed, yet the device still holds the address, so it records the values whatever
  // the command's outcome.
  EXPECT_EQ(device.ipv4_address, 0x0A000005u);
  EXPECT_EQ(device.ipv4_netmask, 0xFFFFFF00u);
}

TEST(AdapterWrapper, ConfigureWarnsWithoutADevice) {
  LogCapture log;
  AdapterWrapper wrapper;
  // The address is recorded before either warning, so the wrapper keeps it even without a device.
  wrapper.configure(0x0A000005, 0xFFFFFF00, 0x0A000001);
  EXPECT_EQ(wrapper.ipv4_address, 0x0A000005u);
  EXPECT_TRUE(log.contains("AdapterWrapper.configure: real_adapter is null"));
  wrapper.real_adapter = true;
  wrapper.configure(1, 2, 3);
  EXPECT_TRUE(log.contains("AdapterWrapper.configure: real_adapter set but device is null"));
}

TEST(AdapterWrapper, ConfigureFailureIsLoggedNotPassedOn) {
  MemoryWintun memory;
  OpenRig rig(memory);
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  rig.log.clear();
  // Exit 2 makes device->configure fail; configure only logs it, since it returns nothing.
  rig.runner.script(RecordingProcessRunner::exitedWith(2));
  rig.client.adapter->configure(0x0A000005, 0xFFFFFF00, 0x0A000001);
  EXPECT_EQ(rig.log.texts(),
            (Lines{"AdapterWrapper.configure: device present, calling dev.configure()",
                   "Running: netsh interface ip set address name=\"Varnel VPN\" static 10.0.0.5 255.255.255.0 10.0.0.1",
                   "Failed to configure device: error.ConfigureFailed"}));
}

TEST(AdapterWrapper, Ipv6Step) {
  LogCapture log;
  AdapterWrapper wrapper;
  // With no real adapter the step returns without any log line; with one but no device it logs
  // DeviceNotOpen.
  configureIpv6(wrapper);
  EXPECT_TRUE(log.all().empty());
  wrapper.real_adapter = true;
  configureIpv6(wrapper);
  EXPECT_TRUE(log.contains("Failed to configure IPv6: error.DeviceNotOpen"));
  wrapper.device = std::make_unique<WintunDevice>();
  configureIpv6(wrapper);
  EXPECT_TRUE(log.contains("IPv6 address recorded, not put on the tunnel interface (not implemented on Linux)"));
}

TEST(StaticAddressing, Texts) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // An empty part reads as 0 ("10..0.1"), and leading zeros are allowed. Too long a part, a fifth
  // part, a leading space or an empty text are refused.
  const Row ipv4[] = {
      {"10.0.0.5", 0x0A000005}, {"10..0.1", 0x0A000001}, {"10.0.0.256", std::nullopt},
      {"10.0.0", std::nullopt}, {"10.0.0.1.2", std::nullopt}, {"00000000010.0.0.1", 0x0A000001},
      {"1000000000000.0.0.1", std::nullopt}, {" 10.0.0.1", std::nullopt}, {"", std::nullopt},
  };
  for (const Row& row : ipv4) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseIpv4Literal(row.text), row.value);
  }
  struct Row6 {
    const char* text;
    bool ok;
    std::array<std::uint8_t, 16> bytes;
  };
  // A group is judged by its value, not its digit count: "0ffff" is accepted but 10000 is not.
  // Embedded IPv4, zone suffixes and prefix lengths are refused.
  const Row6 ipv6[] = {
      {"fe80::1", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8:0:0:0:0:0:5", true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"::", true, {}},
      {"1:2:3:4:5:6:7", false, {}},
      {"1:2:3:4::5:6:7:8:9", false, {}},
      {"1:2:3:4:5:6:7:10000", false, {}},
      {"1:2:3:4:5:6:7:0ffff", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0xff, 0xff}},
      {"::ffff:1.2.3.4", false, {}},
      {"fe80::1%eth0", false, {}},
      {"2001:db8::/64", false, {}},
  };
  for (const Row6& row : ipv6) {
    SCOPED_TRACE(row.text);
    auto parsed = parseIpv6Literal(row.text);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*parsed, row.bytes);
    }
  }
}

TEST(StaticAddressing, NoNetmaskTextGivesTheDefault) {
  MemoryWintun memory;
  OpenRig rig(memory);
  ASSERT_TRUE(rig.client.adapter->open(rig.client).ok());
  rig.client.config.static_ip.emplace();
  rig.client.config.static_ip->static_ipv4 = "10.0.0.5";
  FixedHostAddresses none;
  // An empty host address book is used, so only the given static text decides the command.
  rig.client.adapter->host_addresses = &none;
  ASSERT_TRUE(applyStaticAddressing(rig.client).ok());
  EXPECT_THAT(rig.runner.commands(),
              ElementsAre(std::vector<std::string>{
                  "cmd.exe", "/C", "netsh interface ip set address name=\"Varnel VPN\" static 10.0.0.5 255.255.255.0 0.0.0.0"}));
  EXPECT_EQ(rig.client.assigned_ip.load(), 0x0A000005u);
}

TEST(HostRoutes, AddressTexts) {
  struct Row {
    const char* name;
    std::uint8_t bytes[4];
    std::size_t capacity;
    bool ok;
    const char* text;
  };
  const Row rows[] = {
      {"short", {10, 0, 0, 1}, 15, true, "10.0.0.1"},
      {"longest", {255, 255, 255, 255}, 15, true, "255.255.255.255"},
      {"exact fit", {1, 2, 3, 4}, 7, true, "1.2.3.4"},
      {"no room", {1, 2, 3, 4}, 6, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char buf[16];
    auto text = formatIpv4(std::span<char>(buf, row.capacity), std::span<const std::uint8_t, 4>(row.bytes));
    ASSERT_EQ(text.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*text, row.text);
    } else {
      EXPECT_EQ(text.error(), EngineError::NoSpaceLeft);
    }
  }
  auto cidr = formatCidr("10.0.0.0", 8);
  ASSERT_TRUE(cidr.ok());
  EXPECT_EQ(cidr->view(), "10.0.0.0/8");
  // A 40-character address is too long to form a CIDR text.
  EXPECT_FALSE(formatCidr(std::string(40, '1'), 8).ok());
  EXPECT_EQ(prefixLength(0xFFFFFF00), 24u);
  EXPECT_EQ(prefixLength(0), 0u);
  EXPECT_EQ(prefixLength(0xFFFFFFFF), 32u);
  // prefixLength counts leading one bits and stops at the first zero, so 0xFF00FF00 gives 8.
  EXPECT_EQ(prefixLength(0xFF00FF00), 8u);
  EXPECT_EQ(netmaskOfPrefix(0), 0u);
  EXPECT_EQ(netmaskOfPrefix(1), 0x80000000u);
  EXPECT_EQ(netmaskOfPrefix(32), 0xFFFFFFFFu);
  EXPECT_STREQ(Ipv4Text(0xC0A80101).c_str(), "192.168.1.1");
}

}  // namespace
}  // namespace varnel
