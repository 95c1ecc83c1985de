/*
 * Checks that engine commands become the expected `ip` argument lists and that anything else is
 * refused, then drives a HostCommandRunner whose inner runner is a RecordingProcessRunner, so
 * commands are recorded instead of run. The namespace tests create a TUN interface in a fresh
 * network namespace, register it as this process's where binding must succeed, and skip when
 * namespaces are unavailable. They check that nothing runs before a bind, where rule pairs go,
 * that a run stops at the first failing command, what release removes, and that a put-back runs
 * nothing once the stopping flag is set.
 */
#include "platform/host_command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include "base/log_capture.h"
#include "platform/recording_process_runner.h"
#include "platform/test_namespaces.h"
#include "platform/tun_interfaces.h"

namespace varnel {
namespace {

using Words = std::vector<std::string>;

// The adapter name the netsh line must quote; the same name is given to the runner, so a netsh
// line built by netsh() is accepted.
constexpr const char* kLogical = "Test Tunnel";
// Index 7 is below kTunnelTableSpan, so this table lies inside the engine's range and translation
// accepts it.
constexpr std::uint32_t kTable = kTunnelTableBase + 7;
const TunnelTarget kTunnel{"test-tunnel", kTable};

class HostCommands : public ::testing::Test {
 protected:
  // Appends the values after a single blank following "static", so rows that add blanks, a fourth
  // value or a trailing shell command share the accepted prefix and differ only in the values.
  static Words netsh(const std::string& values) {
    return {"cmd.exe", "/C", std::string("netsh interface ip set address name=\"") + kLogical + "\" static " + values};
  }
};

// The commands may run holding CAP_NET_ADMIN: the program is named by its
// absolute path, so no PATH of the user's decides which program that is.
TEST(HostCommandProgram, IsAnAbsolutePath) {
  // Whichever system folder holds `ip`, the path must be non-empty before its first character can
  // be read.
  ASSERT_FALSE(ipProgramPath().empty());
  EXPECT_EQ(ipProgramPath().front(), '/');
}

// Each row pairs an engine command with the exact `ip` lines it must become; comparing whole
// vectors also checks their order.
TEST_F(HostCommands, TranslatesEachCommandOntoTheTunnel) {
  const std::string& ip = ipProgramPath();
  struct Row {
    const char* name;
    Words argv;
    std::vector<Words> commands;
  };
  // `ip` gets the table and protocol as decimal words, so the expected lines use the same text.
  const std::string table = std::to_string(kTable);
  const std::string protocol = std::to_string(kRoutingProtocol);
  // Every deletion and every IPv4 route addition names both the tunnel device and the session's
  // table, so it cannot touch a host route of the same destination.
  auto on = [&](Words head) {
    head.insert(head.end(), {"dev", "test-tunnel", "table", table});
    return head;
  };
  // Additions go through the gateway with "onlink" and carry the engine's protocol, which is how a
  // later bind recognises what a killed session left.
  auto added = [&](const std::string& destination, const std::string& gateway) {
    Words command = on({ip, "-4", "route", "add", destination, "via", gateway});
    command.insert(command.end(), {"onlink", "proto", protocol});
    return command;
  };
  const Row rows[] = {
      {"address",
       netsh("10.0.0.5 255.255.255.0 10.0.0.1"),
       {{ip, "-4", "address", "flush", "dev", "test-tunnel"},
        {ip, "-4", "address", "add", "10.0.0.5/24", "dev", "test-tunnel", "noprefixroute"},
        {ip, "link", "set", "dev", "test-tunnel", "up"},
        {ip, "-4", "route", "replace", "10.0.0.0/24", "dev", "test-tunnel", "table", table, "proto", protocol, "scope",
         "link", "src", "10.0.0.5"}}},
      {"address without gateway",
       netsh("192.168.30.7 255.255.255.252 0.0.0.0"),
       {{ip, "-4", "address", "flush", "dev", "test-tunnel"},
        {ip, "-4", "address", "add", "192.168.30.7/30", "dev", "test-tunnel", "noprefixroute"},
        {ip, "link", "set", "dev", "test-tunnel", "up"},
        {ip, "-4", "route", "replace", "192.168.30.4/30", "dev", "test-tunnel", "table", table, "proto", protocol,
         "scope", "link", "src", "192.168.30.7"}}},
      {"address of a network of one",
       netsh("10.9.0.5 255.255.255.255 0.0.0.0"),
       {{ip, "-4", "address", "flush", "dev", "test-tunnel"},
        {ip, "-4", "address", "add", "10.9.0.5/32", "dev", "test-tunnel", "noprefixroute"},
        {ip, "link", "set", "dev", "test-tunnel", "up"}}},
      {"default route", {"route", "add", "default", "10.0.0.1"}, {added("default", "10.0.0.1")}},
      {"network route", {"route", "add", "-net", "172.16.0.0/12", "10.0.0.1"}, {added("172.16.0.0/12", "10.0.0.1")}},
      {"lower half of the full tunnel", {"route", "add", "-net", "0.0.0.0/1", "10.0.0.1"}, {added("0.0.0.0/1", "10.0.0.1")}},
      {"upper half of the full tunnel",
       {"route", "add", "-net", "128.0.0.0/1", "10.0.0.1"},
       {added("128.0.0.0/1", "10.0.0.1")}},
      {"a half deleted only on the tunnel", {"route", "delete", "-net", "128.0.0.0/1"}, {on({ip, "-4", "route", "del", "128.0.0.0/1"})}},
      {"host route deleted", {"route", "delete", "-host", "198.51.100.7"}, {on({ip, "-4", "route", "del", "198.51.100.7/32"})}},
      {"default deleted only on the tunnel", {"route", "delete", "default"}, {on({ip, "-4", "route", "del", "default"})}},
      {"network deleted", {"route", "delete", "-net", "10.0.0.0/8"}, {on({ip, "-4", "route", "del", "10.0.0.0/8"})}},
      {"IPv6 refused",
       {"route", "add", "-inet6", "default", "::1", "-reject"},
       {{ip, "-6", "route", "add", "unreachable", "default", "table", table, "proto", protocol}}},
      {"IPv6 no longer refused",
       {"route", "delete", "-inet6", "default"},
       {{ip, "-6", "route", "del", "unreachable", "default", "table", table}}},
  };
  for (const Row& row : rows) {
    // Names the failing row in the report; the ASSERT below ends the whole test, not just this
    // row, when a translation fails.
    SCOPED_TRACE(row.name);
    auto translated = translateHostCommand(row.argv, kLogical, kTunnel);
    ASSERT_TRUE(translated.ok());
    EXPECT_EQ(*translated, row.commands);
  }
}

// A command that translates to nothing must be an error, never an empty list of commands.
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
      // No host route goes beside the tunnel: the session's own connections
      // keep their path by their mark.
      {"pin through a gateway", {"route", "add", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"}},
      {"pin on the link", {"route", "add", "-host", "192.168.1.7", "-interface", "wlp2s0"}},
      {"pin deleted", {"route", "delete", "-host", "198.51.100.7", "192.168.1.1", "-ifp", "eth0"}},
      {"IPv6 route through a gateway", {"route", "add", "-inet6", "default", "fe80::1"}},
      {"IPv6 refusal of a network", {"route", "add", "-inet6", "-net", "2001:db8::/32", "::1", "-reject"}},
      {"IPv6 refusal with an extra word", {"route", "add", "-inet6", "default", "::1", "-reject", "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto translated = translateHostCommand(row.argv, kLogical, kTunnel);
    ASSERT_FALSE(translated.ok());
    // The refusal must be InvalidArgument specifically, not some other failure.
    EXPECT_EQ(translated.error(), EngineError::InvalidArgument);
  }
  // A target outside the engine's tables or without a usable name.
  const Words route = {"route", "add", "default", "10.0.0.1"};
  // Table 254 lies below kTunnelTableBase, outside the engine's range, so even a valid command is
  // refused for it.
  EXPECT_FALSE(translateHostCommand(route, kLogical, TunnelTarget{"test-tunnel", 254}).ok());
  // A device name beginning with a dash could be read by `ip` as an option.
  EXPECT_FALSE(translateHostCommand(route, kLogical, TunnelTarget{"-all", kTable}).ok());
  EXPECT_FALSE(translateHostCommand(route, kLogical, TunnelTarget{"", kTable}).ok());
}

// An unbound runner answers NoDevice before translating, so not even a valid netsh line reaches
// the inner runner.
TEST_F(HostCommands, NothingRunsBeforeTheTunnelIsBound) {
  RecordingProcessRunner inner;
  HostCommandRunner runner(kLogical, inner);
  for (const Words& argv : {Words{"route", "delete", "default"}, netsh("10.0.0.5 255.255.255.0 0.0.0.0")}) {
    Result<ProcessOutcome> outcome = runner.run(argv, 1000);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), EngineError::NoDevice);
  }
  EXPECT_TRUE(inner.commands().empty());
  // Index 0 is what bound() takes as unbound, and kTunnelTableSpan is the first index whose table
  // would fall outside the range.
  EXPECT_FALSE(runner.bindTunnel(0).ok());
  EXPECT_FALSE(runner.bindTunnel(kTunnelTableSpan).ok());
}

// Only a TUN interface this process made is one to act on: never the
// host's loopback (an in-memory adapter's made-up LUID could name it) or
// an uplink.
TEST_F(HostCommands, OnlyATunnelInterfaceOfThisProcessIsBound) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  // The interface and any rule the test makes exist only in this namespace and vanish with it.
  auto failure = runInNewNetworkNamespace([] {
    // vt0 is a TUN interface but is never registered as this process's, and lo is no TUN interface
    // at all, so both must be refused.
    ASSERT_EQ(runProgram({"ip", "tuntap", "add", "dev", "vt0", "mode", "tun"}), 0);
    RecordingProcessRunner inner;
    HostCommandRunner runner(kLogical, inner);
    for (const char* name : {"lo", "vt0"}) {
      Status bound = runner.bindTunnel(::if_nametoindex(name));
      ASSERT_FALSE(bound.ok()) << name;
      EXPECT_EQ(bound.error(), EngineError::NoDevice);
    }
    EXPECT_FALSE(runner.bound());
    // A refused bind leaves the runner unbound, so a run after it still records nothing.
    EXPECT_FALSE(runner.run(netsh("10.0.0.5 255.255.255.0 0.0.0.0"), 1000).ok());
    EXPECT_TRUE(inner.commands().empty());
  });
  ASSERT_FALSE(failure) << *failure;
}

// Bound to a TUN interface in a namespace of its own, recorded as this
// process's (nothing runs: the recorder takes the commands): a pair of
// rules goes in before the first route of each prefix length, in its place
// of a block that ends right before the host's first rule (the longer, the
// earlier); the commands run in order and stop at the first failure; the
// rules go at release.
TEST_F(HostCommands, RulesBeforeTheFirstAdditionThenInOrderUntilAFailure) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    // The host's first rule sits at pref 100, so the tunnel's block must end at 99.
    ASSERT_EQ(runProgram({"ip", "rule", "add", "pref", "100", "lookup", "100"}), 0);
    ASSERT_EQ(runProgram({"ip", "tuntap", "add", "dev", "vt0", "mode", "tun"}), 0);
    const std::uint32_t tunnel = ::if_nametoindex("vt0");
    // Registration is what makes bindTunnel accept vt0; it is undone at the end of the lambda.
    registerTunnelInterface(tunnel);
    RecordingProcessRunner inner;
    HostCommandRunner runner(kLogical, inner);
    ASSERT_TRUE(runner.bindTunnel(tunnel).ok());
    // In a fresh namespace a bind finds no leftovers, so it records no command.
    EXPECT_TRUE(inner.commands().empty());
    const std::string& ip = ipProgramPath();
    const std::string table = std::to_string(kTunnelTableBase + tunnel);
    const std::string protocol = std::to_string(kRoutingProtocol);
    // The block of 64 before pref 100: the /24 network's pair in place 8,
    // the halves' in the last one.
    const std::vector<Words> rules = {
        {ip, "-4", "rule", "add", "pref", "52", "not", "fwmark", "0x766e6c", "lookup", "main", "suppress_prefixlength",
         "23", "protocol", protocol},
        {ip, "-4", "rule", "add", "pref", "53", "not", "fwmark", "0x766e6c", "lookup", table, "suppress_prefixlength",
         "23", "protocol", protocol},
        {ip, "-4", "rule", "add", "pref", "98", "not", "fwmark", "0x766e6c", "lookup", "main", "suppress_prefixlength",
         "0", "protocol", protocol},
        {ip, "-4", "rule", "add", "pref", "99", "not", "fwmark", "0x766e6c", "lookup", table, "protocol", protocol}};

    Words argv = netsh("10.0.0.5 255.255.255.0 0.0.0.0");
    auto outcome = runner.run(argv, 1234);
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome->succeeded());
    std::vector<Words> ran = inner.commands();
    // Two rules for the /24 network, then flush, add, link up and the network route: six in all.
    ASSERT_EQ(ran.size(), 6u);
    EXPECT_EQ(std::vector<Words>(ran.begin(), ran.begin() + 2), std::vector<Words>(rules.begin(), rules.begin() + 2));
    EXPECT_EQ(ran[2], (Words{ip, "-4", "address", "flush", "dev", "vt0"}));
    // The time limit given to run reaches each command; the last one shows it.
    EXPECT_EQ(inner.limits().back(), 1234u);

    inner.clear();
    // The scripted outcomes go to the recorded commands in turn: flush exits 0, then the address
    // addition exits 2.
    inner.script(RecordingProcessRunner::exitedWith(0));
    inner.script(RecordingProcessRunner::exitedWith(2));
    outcome = runner.run(argv, 1000);
    // A command that ran and failed is still an ok Result; the failure is in the outcome, with its
    // exit code.
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome->succeeded());
    EXPECT_EQ(outcome->exit_code, 2);
    // No rules this time, as the /24 pair is in place already; the run stopped after the failing
    // second command.
    EXPECT_EQ(inner.commands().size(), 2u);  // the rules are in place already

    inner.clear();
    const Words refused = {"route", "add", "default", "1.2.3"};
    // "1.2.3" is refused before anything is put in place, so no rule pair goes in for it either.
    EXPECT_FALSE(runner.run(refused, 1000).ok());
    EXPECT_TRUE(inner.commands().empty());

    // A half of the full tunnel: the last place's pair first.
    outcome = runner.run(Words{"route", "add", "-net", "0.0.0.0/1", "10.0.0.1"}, 1000);
    ASSERT_TRUE(outcome.ok());
    ran = inner.commands();
    // The last place's pair, then the route itself.
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(std::vector<Words>(ran.begin(), ran.begin() + 2), std::vector<Words>(rules.begin() + 2, rules.end()));
    inner.clear();

    runner.release();
    std::vector<Words> removed = inner.commands();
    // Only the four rules: the table's routes are all on the tunnel device, which the kernel drops
    // with the interface.
    ASSERT_EQ(removed.size(), 4u);
    for (std::size_t i = 0; i < removed.size(); ++i) {
      Words expected = rules[i];
      // The word at index 3 is the verb, so each removal is the matching addition with "del", in
      // ascending priority.
      expected[3] = "del";
      EXPECT_EQ(removed[i], expected);
    }
    inner.clear();
    // The first release left the runner unbound, so a second one runs nothing.
    runner.release();
    EXPECT_TRUE(inner.commands().empty());
    unregisterTunnelInterface(tunnel);
  });
  ASSERT_FALSE(failure) << *failure;
}

// A stop while the session's routing is put back: no further command runs,
// and the put-back says it was cut short rather than failed.
TEST_F(HostCommands, APutBackRunsNoCommandOnceTheSessionIsStopping) {
  if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  auto failure = runInNewNetworkNamespace([] {
    ASSERT_EQ(runProgram({"ip", "tuntap", "add", "dev", "vt0", "mode", "tun"}), 0);
    const std::uint32_t tunnel = ::if_nametoindex("vt0");
    registerTunnelInterface(tunnel);
    RecordingProcessRunner inner;
    HostCommandRunner runner(kLogical, inner);
    AtomicFlag stopping;
    // The flag is handed over before the bind; a put-back reads it before each command.
    runner.stopPutBacksWhen(&stopping);
    ASSERT_TRUE(runner.bindTunnel(tunnel).ok());
    // Recorded, not run: the kernel holds none of it, so all of it is
    // missing at the next look.
    ASSERT_TRUE(runner.run(Words{"cmd.exe", "/C",
                                 std::string("netsh interface ip set address name=\"") + kLogical +
                                     "\" static 10.0.0.5 255.255.255.0 0.0.0.0"},
                           1000)
                    .ok());
    ASSERT_TRUE(runner.run(Words{"route", "add", "-net", "0.0.0.0/1", "10.0.0.1"}, 1000).ok());
    inner.clear();

    stopping.set();
    // With the flag set, restore reports Cancelled instead of a failure and runs not a single
    // command.
    Result<bool> cut = runner.restore();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), EngineError::Cancelled);
    EXPECT_TRUE(inner.commands().empty());

    stopping.clear();
    // With the flag cleared, the same missing state is put back and restore reports that something
    // was.
    Result<bool> put_back = runner.restore();
    ASSERT_TRUE(put_back.ok());
    EXPECT_TRUE(*put_back);
    EXPECT_FALSE(inner.commands().empty());
    unregisterTunnelInterface(tunnel);
  });
  ASSERT_FALSE(failure) << *failure;
}

}  // namespace
}  // namespace varnel
