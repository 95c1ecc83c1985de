#include "platform/host_command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/recording_process_runner.h"
#include "platform/tun_interfaces.h"

namespace varnel {
namespace {

using Words = std::vector<std::string>;

constexpr const char* kLogical = "Test Tunnel";

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override { registerTunnelInterface(kLogical, "test-tunnel"); }
  void TearDown() override { unregisterTunnelInterface(kLogical, "test-tunnel"); }
  static Words netsh(const std::string& values) {
    return {"cmd.exe", "/C", std::string("netsh interface ip set address name=\"") + kLogical + "\" static " + values};
  }
};

// The commands may run holding CAP_NET_ADMIN: the program is named by its
// absolute path, so no PATH of the user's decides which program that is.
TEST(HostCommandProgram, IsAnAbsolutePath) {
  ASSERT_FALSE(ipProgramPath().empty());
  EXPECT_EQ(ipProgramPath().front(), '/');
}

TEST_F(HostCommands, TranslatesEachCommandOntoTheTunnel) {
  const std::string& ip = ipProgramPath();
  struct Row {
    const char* name;
    Words argv;
    std::vector<Words> commands;
  };
  const Row rows[] = {
      {"address",
       netsh("10.0.0.5 255.255.255.0 10.0.0.1"),
       {{ip, "-4", "address", "flush", "dev", "test-tunnel"},
        {ip, "-4", "address", "add", "10.0.0.5/24", "dev", "test-tunnel"},
        {ip, "link", "set", "dev", "test-tunnel", "up"}}},
      {"address without gateway",
       netsh("192.168.30.7 255.255.255.252 0.0.0.0"),
       {{ip, "-4", "address", "flush", "dev", "test-tunnel"},
        {ip, "-4", "address", "add", "192.168.30.7/30", "dev", "test-tunnel"},
        {ip, "link", "set", "dev", "test-tunnel", "up"}}},
      {"default route",
       {"route", "add", "default", "10.0.0.1"},
       {{ip, "-4", "route", "add", "default", "via", "10.0.0.1", "dev", "test-tunnel", "onlink"}}},
      {"network route",
       {"route", "add", "-net", "172.16.0.0/12", "10.0.0.1"},
       {{ip, "-4", "route", "add", "172.16.0.0/12", "via", "10.0.0.1", "dev", "test-tunnel", "onlink"}}},
      {"lower half of the full tunnel",
       {"route", "add", "-net", "0.0.0.0/1", "10.0.0.1"},
       {{ip, "-4", "route", "add", "0.0.0.0/1", "via", "10.0.0.1", "dev", "test-tunnel", "onlink"}}},
      {"upper half of the full tunnel",
       {"route", "add", "-net", "128.0.0.0/1", "10.0.0.1"},
       {{ip, "-4", "route", "add", "128.0.0.0/1", "via", "10.0.0.1", "dev", "test-tunnel", "onlink"}}},
      {"a half deleted only on the tunnel",
       {"route", "delete", "-net", "128.0.0.0/1"},
       {{ip, "-4", "route", "del", "128.0.0.0/1", "dev", "test-tunnel"}}},
      {"host route deleted",
       {"route", "delete", "-host", "198.51.100.7"},
       {{ip, "-4", "route", "del", "198.51.100.7/32", "dev", "test-tunnel"}}},
      {"default deleted only on the tunnel",
       {"route", "delete", "default"},
       {{ip, "-4", "route", "del", "default", "dev", "test-tunnel"}}},
      {"network deleted",
       {"route", "delete", "-net", "10.0.0.0/8"},
       {{ip, "-4", "route", "del", "10.0.0.0/8", "dev", "test-tunnel"}}},
      {"server pinned through its gateway",
       {"route", "add", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"},
       {{ip, "-4", "route", "add", "198.51.100.7/32", "via", "192.168.1.1", "dev", "eth0", "onlink"}}},
      {"server pinned on its link",
       {"route", "add", "-host", "192.168.1.7", "-interface", "wlp2s0"},
       {{ip, "-4", "route", "add", "192.168.1.7/32", "dev", "wlp2s0"}}},
      {"pinned route deleted",
       {"route", "delete", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"},
       {{ip, "-4", "route", "del", "198.51.100.7/32", "via", "192.168.1.1", "dev", "eth0"}}},
      {"pinned on-link route deleted",
       {"route", "delete", "-host", "192.168.1.7", "-interface", "wlp2s0"},
       {{ip, "-4", "route", "del", "192.168.1.7/32", "dev", "wlp2s0"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto translated = translateHostCommand(row.argv, kLogical);
    ASSERT_TRUE(translated.ok());
    EXPECT_EQ(*translated, row.commands);
  }
}

TEST_F(HostCommands, RefusesEverythingElse) {
  struct Row {
    const char* name;
    Words argv;
  };
  const Row rows[] = {
      {"empty", {}},
      {"other program", {"sh", "-c", "true"}},
      {"netsh of another adapter",
       {"cmd.exe", "/C", "netsh interface ip set address name=\"eth0\" static 10.0.0.5 255.255.255.0 0.0.0.0"}},
      {"netsh with a trailing command", netsh("10.0.0.5 255.255.255.0 0.0.0.0 & del x")},
      {"netsh with a fourth value", netsh("10.0.0.5 255.255.255.0 0.0.0.0 1.2.3.4")},
      {"netsh with two blanks", netsh("10.0.0.5  255.255.255.0 0.0.0.0")},
      {"address zero", netsh("0.0.0.0 255.255.255.0 0.0.0.0")},
      {"address loopback", netsh("127.0.0.1 255.0.0.0 0.0.0.0")},
      {"address multicast", netsh("224.0.0.1 255.255.255.0 0.0.0.0")},
      {"address broadcast", netsh("255.255.255.255 255.255.255.0 0.0.0.0")},
      {"mask zero", netsh("10.0.0.5 0.0.0.0 0.0.0.0")},
      {"mask with a hole", netsh("10.0.0.5 255.0.255.0 0.0.0.0")},
      {"gateway multicast", netsh("10.0.0.5 255.255.255.0 239.1.1.1")},
      {"address with an option", netsh("-all 255.255.255.0 0.0.0.0")},
      {"leading zero", netsh("10.0.0.05 255.255.255.0 0.0.0.0")},
      {"part too big", netsh("10.0.0.256 255.255.255.0 0.0.0.0")},
      {"cmd with more words", {"cmd.exe", "/C", "netsh", "x"}},
      {"route unknown verb", {"route", "flush"}},
      {"route add without gateway", {"route", "add", "default"}},
      {"route gateway zero", {"route", "add", "default", "0.0.0.0"}},
      {"route gateway name", {"route", "add", "default", "gateway.example"}},
      {"route network not masked", {"route", "add", "-net", "10.1.2.3/8", "10.0.0.1"}},
      {"route prefix too long", {"route", "add", "-net", "10.0.0.0/33", "10.0.0.1"}},
      {"route prefix leading zero", {"route", "add", "-net", "10.0.0.0/08", "10.0.0.1"}},
      {"route half not masked", {"route", "add", "-net", "128.0.0.1/1", "10.0.0.1"}},
      {"route half with a leading zero", {"route", "add", "-net", "128.0.0.0/01", "10.0.0.1"}},
      {"route half through the loopback", {"route", "add", "-net", "0.0.0.0/1", "127.0.0.1"}},
      {"route half with a device", {"route", "add", "-net", "0.0.0.0/1", "10.0.0.1", "dev"}},
      {"route network without prefix", {"route", "add", "-net", "10.0.0.0", "10.0.0.1"}},
      {"route extra word", {"route", "add", "-net", "10.0.0.0/8", "10.0.0.1", "metric"}},
      {"route delete extra word", {"route", "delete", "default", "10.0.0.1"}},
      {"route delete host name", {"route", "delete", "-host", "example"}},
      {"route option as value", {"route", "delete", "-net", "-net"}},
      {"pin on the tunnel", {"route", "add", "-host", "198.51.100.7", "10.0.0.1", "-ifp", "test-tunnel"}},
      {"pin on-link on the tunnel", {"route", "add", "-host", "198.51.100.7", "-interface", "test-tunnel"}},
      {"pin through gateway zero", {"route", "add", "-host", "198.51.100.7", "0.0.0.0", "-ifp", "eth0"}},
      {"pin of a loopback address", {"route", "add", "-host", "127.0.0.1", "-interface", "lo"}},
      {"pin on an option", {"route", "add", "-host", "198.51.100.7", "-interface", "-all"}},
      {"pin on a name with a blank", {"route", "add", "-host", "198.51.100.7", "-interface", "eth 0"}},
      {"pin on a name too long", {"route", "add", "-host", "198.51.100.7", "-interface", "a23456789012345x"}},
      {"pin without interface", {"route", "add", "-host", "198.51.100.7", "192.168.1.1"}},
      {"pin with the words swapped", {"route", "add", "-host", "198.51.100.7", "-ifp", "eth0", "192.168.1.1"}},
      {"pin of a network", {"route", "add", "-net", "198.51.100.0/24", "192.168.1.1", "-ifp", "eth0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto translated = translateHostCommand(row.argv, kLogical);
    ASSERT_FALSE(translated.ok());
    EXPECT_EQ(translated.error(), EngineError::InvalidArgument);
  }
}

TEST_F(HostCommands, NothingRunsWithoutTheTunnelButTheServerPin) {
  RecordingProcessRunner inner;
  HostCommandRunner runner("Closed Tunnel", inner);
  const Words route = {"route", "delete", "default"};
  EXPECT_FALSE(runner.run(route, 1000).ok());
  EXPECT_TRUE(inner.commands().empty());
  // The server's pinned route goes only once the tunnel is closed.
  const Words unpin = {"route", "delete", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"};
  EXPECT_TRUE(runner.run(unpin, 1000).ok());
  EXPECT_EQ(inner.commands().size(), 1u);
}

TEST_F(HostCommands, RunsInOrderAndStopsAtTheFirstFailure) {
  RecordingProcessRunner inner;
  HostCommandRunner runner(kLogical, inner);
  Words argv = netsh("10.0.0.5 255.255.255.0 0.0.0.0");
  auto outcome = runner.run(argv, 1234);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(inner.commands().size(), 3u);
  EXPECT_EQ(inner.limits(), (std::vector<std::uint32_t>{1234, 1234, 1234}));

  inner.clear();
  inner.script(RecordingProcessRunner::exitedWith(0));
  inner.script(RecordingProcessRunner::exitedWith(2));
  outcome = runner.run(argv, 1000);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_EQ(outcome->exit_code, 2);
  EXPECT_EQ(inner.commands().size(), 2u);

  inner.clear();
  const Words refused = {"route", "add", "default", "1.2.3"};
  EXPECT_FALSE(runner.run(refused, 1000).ok());
  EXPECT_TRUE(inner.commands().empty());
}

}  // namespace
}  // namespace varnel
