#include "vnic/adapter_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/client.h"
#include "base/log_capture.h"
#include "vnic/host_routes.h"

namespace varnel {
namespace {

class RecordingRunner : public ProcessRunner {
 public:
  std::vector<std::vector<std::string>> commands;
  Result<ProcessOutcome> run(std::span<const std::string> argv, std::uint32_t) override {
    commands.emplace_back(argv.begin(), argv.end());
    ProcessOutcome outcome;
    outcome.exited = true;
    outcome.exit_code = 0;
    return outcome;
  }
};

TEST(AdapterWrapper, ConfigureWarnsWithoutADevice) {
  LogCapture log;
  AdapterWrapper wrapper;
  wrapper.configure(0x0A000005, 0xFFFFFF00, 0x0A000001);
  EXPECT_EQ(wrapper.applied_ip, 0x0A000005u);
  EXPECT_TRUE(log.contains("AdapterWrapper.configure: real_adapter is null"));
  wrapper.real_adapter = true;
  wrapper.configure(1, 2, 3);
  EXPECT_TRUE(log.contains("AdapterWrapper.configure: real_adapter set but device is null"));
  wrapper.device = std::make_unique<WintunDevice>();
  wrapper.configure(4, 5, 6);
  EXPECT_TRUE(log.contains("AdapterWrapper.configure: device present, calling dev.configure()"));
  EXPECT_EQ(wrapper.device->address, 4u);
}

TEST(AdapterWrapper, CloseWithoutRouteChangesRunsNothing) {
  RecordingRunner runner;
  AdapterWrapper wrapper;
  wrapper.runner = &runner;
  wrapper.real_adapter = true;
  wrapper.ready = true;
  wrapper.device = std::make_unique<WintunDevice>();
  wrapper.close();
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_FALSE(wrapper.ready);
  EXPECT_EQ(wrapper.device, nullptr);
}

TEST(AdapterWrapper, CloseUndoesTheRecordedDefaultRoute) {
  LogCapture log;
  RecordingRunner runner;
  AdapterWrapper wrapper;
  wrapper.runner = &runner;
  wrapper.real_adapter = true;
  wrapper.routes.changed = true;
  wrapper.routes.previous_gateway = 0xC0A80001;
  wrapper.routes.tunnel_network = 0x0A000000;
  wrapper.routes.tunnel_netmask = 0xFFFF0000;
  wrapper.close();
  ASSERT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(runner.commands[0], (std::vector<std::string>{"route", "delete", "default"}));
  EXPECT_EQ(runner.commands[1], (std::vector<std::string>{"route", "delete", "-net", "10.0.0.0/16"}));
  EXPECT_FALSE(wrapper.routes.changed);
  // Restoring the default route is not part of this build yet.
  EXPECT_TRUE(log.contains("[ROUTING] Failed to restore original default route: error.CommandFailed"));
}

TEST(AdapterWrapper, Ipv6Step) {
  LogCapture log;
  AdapterWrapper wrapper;
  configureIpv6(wrapper);
  EXPECT_TRUE(log.all().empty());
  wrapper.real_adapter = true;
  configureIpv6(wrapper);
  EXPECT_TRUE(log.contains("Failed to configure IPv6: error.DeviceNotOpen"));
  wrapper.device = std::make_unique<WintunDevice>();
  configureIpv6(wrapper);
  EXPECT_TRUE(log.contains("IPv6 interface configuration not implemented for windows"));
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
  EXPECT_FALSE(formatCidr(std::string(40, '1'), 8).ok());
  EXPECT_EQ(prefixLength(0xFFFFFF00), 24u);
  EXPECT_EQ(prefixLength(0), 0u);
  EXPECT_EQ(prefixLength(0xFFFFFFFF), 32u);
}

}  // namespace
}  // namespace varnel
