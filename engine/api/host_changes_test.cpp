// Whole full-tunnel sessions through the engine's real TUN adapter while
// the host changes under them: the client namespace reaches the test VPN
// server through a router (test_routed_server.h), a session carries
// traffic, and the test changes the client's uplink, rules, routes and the
// tunnel interface itself. What the session set up stays in force, or the
// session ends at once with one error line that names why. Needs root;
// skipped otherwise.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/test_routed_server.h"
#include "base/log_capture.h"
#include "session/client.h"
#include "varnel.h"
#include "vnic/adapter_wrapper.h"
#include "vnic/address_text.h"
#include "vnic/host_routes.h"

namespace varnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUpstream = "via 192.168.77.1 dev vc0";

std::string pathTo(const std::string& address) { return programOutput({"ip", "-4", "route", "get", address}); }

// The path the session's own connections take: the route of a packet that
// carries the engine's mark.
std::string ownPathTo(const std::string& address) {
  return programOutput({"ip", "-4", "route", "get", address, "mark", std::to_string(kOwnTrafficMark)});
}

// Whether the address answers an echo request within a few tries (the
// first after a change of the host may be lost).
bool answers(const std::string& address, bool ipv6 = false) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> ping = {"ping", "-c", "1", "-W", "1", address};
    if (ipv6) ping.insert(ping.begin() + 1, "-6");
    if (runProgram(ping) == 0) return true;
  }
  return false;
}

// Whether the host refuses to send IPv6 to the address (ping's exit code
// for an error before anything was sent, as for an unreachable route; 1
// would be a request sent and not answered).
bool ipv6Refused(const std::string& address) {
  return runProgram({"ping", "-6", "-c", "1", "-W", "1", address}) == 2;
}

// Runs each command, failing the test at the first that does not succeed.
::testing::AssertionResult ran(const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& command : commands) {
    if (runProgram(command) != 0) {
      std::string line;
      for (const std::string& word : command) line += " " + word;
      return ::testing::AssertionFailure() << "failed:" << line;
    }
  }
  return ::testing::AssertionSuccess();
}

// One full-tunnel session of the calling thread's namespace to the routed
// server, and the error lines of the engine as its end saw them.
class HostSession {
 public:
  HostSession(RoutedServer& side, const LogCapture& log) : side_(side), log_(log) {}
  ~HostSession() {
    if (client_ != nullptr) varnel_destroy(client_);
  }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Connects and waits until the full tunnel's routes are in place and the
  // hub's gateway answers through the tunnel (with only_the_lease, until the
  // lease has come).
  ::testing::AssertionResult connect(const std::function<void(VarnelClient*)>& configure = {},
                                     bool only_the_lease = false) {
    errors_before_ = errorLines(log_).size();
    client_ = varnel_create("10.99.0.7", side_.server->port(), side_.server->hub().c_str(), "alice", "Secret");
    if (client_ == nullptr) return ::testing::AssertionFailure() << "no client";
    varnel_set_verify_certificate(client_, false);
    if (configure) configure(client_);
    varnel_set_event_callback(client_, &HostSession::onEvent, this);
    if (int rc = varnel_connect(client_); rc != 0) return ::testing::AssertionFailure() << "connect gave " << rc;
    if (!waitFor([&] { return varnel_get_assigned_ip(client_) != 0; }, 15000)) {
      return ::testing::AssertionFailure() << "no lease: " << side_.server->output();
    }
    if (only_the_lease) return ::testing::AssertionSuccess();
    if (!waitFor([&] { return log_.contains("[ROUTING] Full-tunnel configured: 0.0.0.0/1 and 128.0.0.0/1 via 10.77.0.1"); },
                 10000)) {
      return ::testing::AssertionFailure() << "no full tunnel: " << ::testing::PrintToString(log_.texts());
    }
    if (!answers("10.77.0.1")) return ::testing::AssertionFailure() << "the hub's gateway does not answer";
    return ::testing::AssertionSuccess();
  }

  VarnelClient* client() const { return client_; }
  bool connected() const { return varnel_get_state(client_) == VARNEL_STATE_CONNECTED; }
  // Waits (bounded) until the session has ended by itself.
  bool endsWithin(int limit_ms) const {
    return waitFor([&] { return varnel_get_state(client_) == VARNEL_STATE_DISCONNECTED; }, limit_ms);
  }
  // The engine's error lines since connect().
  std::vector<std::string> errors() const {
    std::vector<std::string> all = errorLines(log_);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(errors_before_), all.end());
  }
  // How many of them were logged when the state went disconnected; -1
  // before it did.
  int errorsAtTheEnd() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return errors_at_end_;
  }

  static std::vector<std::string> errorLines(const LogCapture& log) {
    std::vector<std::string> found;
    for (const LoggedLine& line : log.lines()) {
      if (line.level == VARNEL_LOG_ERROR) found.push_back(line.text);
    }
    return found;
  }

 private:
  static void onEvent(int32_t type, int32_t value, void* context) {
    auto* self = static_cast<HostSession*>(context);
    if (type != VARNEL_EVENT_STATE_CHANGED || value != VARNEL_STATE_DISCONNECTED) return;
    const int errors = static_cast<int>(errorLines(self->log_).size() - self->errors_before_);
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (self->errors_at_end_ < 0) self->errors_at_end_ = errors;
  }

  RoutedServer& side_;
  const LogCapture& log_;
  VarnelClient* client_ = nullptr;
  std::size_t errors_before_ = 0;
  mutable std::mutex mutex_;
  int errors_at_end_ = -1;
};

// The session is on: it carries traffic, far addresses leave by the
// tunnel, and its own connections by the uplink.
void expectTheFullTunnelHolds(const HostSession& session) {
  EXPECT_TRUE(session.connected());
  EXPECT_TRUE(answers("10.77.0.1")) << "no traffic through the tunnel";
  for (const char* far : {"203.0.113.9", "100.64.0.9", "64.0.0.1", "192.0.2.1"}) {
    EXPECT_THAT(pathTo(far), HasSubstr("via 10.77.0.1 dev varnel-vpn")) << far;
  }
  EXPECT_THAT(ownPathTo("10.99.0.7"), HasSubstr(kUpstream));
}

// The session ended by itself with exactly this error line, logged before
// the state went disconnected, and the adapter failure as its reason; its
// rules and table are gone.
void expectItEndedSaying(const HostSession& session, const std::string& why) {
  ASSERT_TRUE(session.endsWithin(3000)) << "still connected; errors: " << ::testing::PrintToString(session.errors());
  EXPECT_EQ(session.errors(), std::vector<std::string>{why});
  EXPECT_EQ(session.errorsAtTheEnd(), 1);
  EXPECT_EQ(session.client()->disconnect_reason.load(), kReasonAdapterFailed);
  EXPECT_EQ(runProgram({"ip", "link", "show", "dev", "varnel-vpn"}), 1);
  EXPECT_THAT(engineRouting(), Not(HasSubstr("fwmark")));
}

// Each test's routed server, its namespaces made and the server started,
// and the engine's log lines while it runs.
class HostChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
    if (auto why = side.start({})) FAIL() << *why;
  }
  // Runs the test's body in the client's namespace.
  void inClient(const std::function<void()>& body) { ASSERT_TRUE(side.client_side.run(body)); }

  RoutedServer side;
  LogCapture log;
};

// A Wi-Fi reconnect (the uplink down for 3 s, then up with its default
// route added again) and a renewal of the uplink's address (flushed and
// added again): the kernel drops the uplink's routes each time; the
// session's own connections keep finding their way out, and the full
// tunnel stays.
TEST_F(HostChanges, TheSessionKeepsItsWayOutWhenTheUplinkGoesDownAndUpOrItsAddressIsRenewed) {
  inClient([&] {
    const std::string routes_before = programOutput({"ip", "-4", "route", "show"});
    HostSession session(side, log);
    ASSERT_TRUE(session.connect());
    expectTheFullTunnelHolds(session);

    ASSERT_TRUE(ran({{"ip", "link", "set", "vc0", "down"}}));
    sleepMs(3000);
    ASSERT_TRUE(ran({{"ip", "link", "set", "vc0", "up"}, {"ip", "route", "replace", "default", "via", "192.168.77.1"}}));
    {
      SCOPED_TRACE("after the uplink went down and up");
      expectTheFullTunnelHolds(session);
    }

    ASSERT_TRUE(ran({{"ip", "address", "flush", "dev", "vc0"},
                     {"ip", "address", "add", "192.168.77.2/30", "dev", "vc0"},
                     {"ip", "route", "replace", "default", "via", "192.168.77.1"}}));
    {
      SCOPED_TRACE("after the uplink's address was renewed");
      expectTheFullTunnelHolds(session);
    }
    EXPECT_EQ(session.errors(), std::vector<std::string>{});

    EXPECT_EQ(varnel_disconnect(session.client()), 0);
    EXPECT_EQ(programOutput({"ip", "-4", "route", "show"}), routes_before);
    EXPECT_EQ(engineRouting(), "");
  });
}

// The host's own policy rule with a default route in a table of its own,
// there before the session: far addresses still go through the tunnel, and
// a new default route of the host's own changes nothing. A rule the host
// puts before the session's while it runs would send them around it: the
// session ends and says so. The host's rules and table stay as they were.
TEST_F(HostChanges, TheHostsOwnRulesDoNotBypassTheFullTunnel) {
  inClient([&] {
    ASSERT_TRUE(ran({{"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "vc0", "table", "100"},
                     {"ip", "rule", "add", "pref", "100", "lookup", "100"}}));
    HostSession session(side, log);
    ASSERT_TRUE(session.connect());
    expectTheFullTunnelHolds(session);

    ASSERT_TRUE(ran({{"ip", "route", "add", "default", "via", "192.168.77.1", "dev", "vc0", "metric", "10"}}));
    sleepMs(300);
    {
      SCOPED_TRACE("after a new default route of the host's own");
      expectTheFullTunnelHolds(session);
    }

    ASSERT_TRUE(ran({{"ip", "rule", "add", "pref", "1", "lookup", "100"}}));
    expectItEndedSaying(session,
                        "The full tunnel is bypassed: the host's routing sends 64.0.0.1 by vc0 (table 100), not "
                        "through varnel-vpn");
    const std::string rules = programOutput({"ip", "rule", "show"});
    EXPECT_THAT(rules, HasSubstr("1:\tfrom all lookup 100"));
    EXPECT_THAT(rules, HasSubstr("100:\tfrom all lookup 100"));
    EXPECT_EQ(engineRouting(), "");
    EXPECT_THAT(programOutput({"ip", "-4", "route", "show", "table", "100"}), HasSubstr("default " + kUpstream));
  });
}

// Between the host's routes and the session's, the longer route decides
// (the host's on a tie): a network of the host's own inside a split-tunnel
// entry keeps its way, while a wider route of the host's own, there before
// the session or added while it runs, takes neither the tunnel's own
// network nor a split-tunnel entry inside it; the full tunnel's halves
// lose only to the host's routes that are longer than them.
TEST_F(HostChanges, TheLongerRouteDecidesBetweenTheHostsRoutesAndTheSessions) {
  inClient([&] {
    ASSERT_TRUE(ran({{"ip", "route", "add", "10.66.7.0/24", "via", "192.168.77.1"}}));
    HostSession session(side, log);
    ASSERT_TRUE(session.connect([](VarnelClient* client) {
      varnel_set_enable_custom_routes(client, true);
      varnel_set_ipv4_include(client, "10.66.0.0/16");
    }));
    ASSERT_TRUE(waitFor([&] { return log.contains("[ROUTING] Split-tunnel configured with 1 route(s)"); }, 10000));
    EXPECT_THAT(pathTo("10.66.7.9"), HasSubstr(kUpstream));
    EXPECT_THAT(pathTo("10.66.8.9"), HasSubstr("via 10.77.0.1 dev varnel-vpn"));

    ASSERT_TRUE(ran({{"ip", "route", "add", "10.0.0.0/8", "via", "192.168.77.1"}}));
    sleepMs(300);
    EXPECT_THAT(pathTo("10.77.0.1"), HasSubstr("dev varnel-vpn"));
    EXPECT_THAT(pathTo("10.66.8.9"), HasSubstr("via 10.77.0.1 dev varnel-vpn"));
    EXPECT_THAT(pathTo("10.66.7.9"), HasSubstr(kUpstream));
    EXPECT_THAT(pathTo("10.20.0.1"), HasSubstr(kUpstream));
    expectTheFullTunnelHolds(session);
    EXPECT_EQ(session.errors(), std::vector<std::string>{});
    EXPECT_EQ(varnel_disconnect(session.client()), 0);
    EXPECT_EQ(engineRouting(), "");
  });
}

// What the session set up is put back when something of it vanishes while
// it runs (a route of its table, a rule, the tunnel's address, the IPv6
// refusal), and the session goes on carrying traffic. The tunnel interface
// set down, or deleted, cannot be put back: the session ends at once with
// the adapter failure and one line that says what happened.
TEST_F(HostChanges, WhatVanishesOfTheTunnelsRoutingIsPutBackAndTheTunnelInterfaceTakenAwayEndsTheSession) {
  inClient([&] {
    {
      HostSession session(side, log);
      ASSERT_TRUE(session.connect());
      const std::string table = tunnelTable();
      // The priority of the session's rule that leads to its table.
      std::string tunnel_rule;
      std::istringstream rules(programOutput({"ip", "-4", "rule", "show"}));
      for (std::string line; std::getline(rules, line);) {
        if (line.find("lookup " + table) != std::string::npos) tunnel_rule = line.substr(0, line.find(':'));
      }
      ASSERT_FALSE(tunnel_rule.empty());
      const std::string address = Ipv4Text(varnel_get_assigned_ip(session.client())).c_str();
      // Thousands of routes of the user's own in the session's table: a
      // flush of it goes round after round, and takes what was put back
      // after the first round too. The engine's look at the routes the user
      // added is over before the flush starts (a pause of its own), so that
      // its next look falls within the flush; three times, as it may not.
      const std::string many_routes = "/tmp/" + side.client_side.name() + "-routes.batch";
      {
        std::ofstream out(many_routes);
        for (int i = 0; i < 4096; ++i) {
          out << "route add 172." << 16 + i / 256 << "." << i % 256 << ".0/24 dev vc0 table " << table << "\n";
        }
      }
      struct Change {
        const char* name;
        std::vector<std::vector<std::string>> commands;
        std::string put_back;
      };
      const Change changes[] = {
          {"a half of the full tunnel", {{"ip", "route", "del", "0.0.0.0/1", "table", table}}, "the route 0.0.0.0/1"},
          {"the rule of the tunnel's table", {{"ip", "rule", "del", "pref", tunnel_rule}},
           "the IPv4 rule of the tunnel's table"},
          {"the tunnel's address", {{"ip", "address", "flush", "dev", "varnel-vpn"}}, "the tunnel's address 10.77.0."},
          {"the IPv6 refusal", {{"ip", "-6", "route", "del", "unreachable", "default", "table", table}},
           "the IPv6 refusal"},
          {"the local route of the tunnel's address",
           {{"ip", "route", "del", "table", "local", "local", address, "dev", "varnel-vpn"}},
           "the tunnel's address " + address + "/24"},
          {"the session's table flushed with thousands of the user's routes in it",
           {{"ip", "-batch", many_routes}, {"sleep", "0.3"}, {"ip", "route", "flush", "table", table},
            {"ip", "-batch", many_routes}, {"sleep", "0.3"}, {"ip", "route", "flush", "table", table},
            {"ip", "-batch", many_routes}, {"sleep", "0.3"}, {"ip", "route", "flush", "table", table}},
           "the route 0.0.0.0/1"},
      };
      for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_TRUE(ran(change.commands));
        EXPECT_TRUE(waitFor(
            [&] {
              for (const std::string& line : log.texts()) {
                if (line.starts_with("[ROUTING] Putting back what was removed of the tunnel's routing: ") &&
                    line.find(change.put_back) != std::string::npos) {
                  return true;
                }
              }
              return false;
            },
            2000))
            << ::testing::PrintToString(log.texts());
        EXPECT_TRUE(waitFor([&] { return pathTo("64.0.0.1").find("dev varnel-vpn") != std::string::npos; }, 2000));
        expectTheFullTunnelHolds(session);
        EXPECT_TRUE(ipv6Refused("2001:db8:99::7"));
        log.clear();
      }
      EXPECT_EQ(session.errors(), std::vector<std::string>{});
      ::unlink(many_routes.c_str());

      ASSERT_TRUE(ran({{"ip", "link", "set", "varnel-vpn", "down"}}));
      expectItEndedSaying(session, "The tunnel interface varnel-vpn was set down");
    }
    HostSession again(side, log);
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(ran({{"ip", "link", "del", "varnel-vpn"}}));
    expectItEndedSaying(again, "The tunnel interface varnel-vpn was deleted");
    EXPECT_EQ(engineRouting(), "");
    // Everything leaves by the uplink again.
    EXPECT_THAT(pathTo("64.0.0.1"), HasSubstr(kUpstream));
  });
}

// What would cut the session's own connections off ends the session at
// once and says why, whether the host changed before the connect or while
// the session runs: a strict reverse-path filter, which checks the
// server's answers against the routes of packets without the engine's mark
// (the tunnel's take the server's address), and a route of the host's own
// that sends the server's address into the tunnel. A loose filter keeps
// the session.
TEST_F(HostChanges, WhatCutsTheSessionsOwnConnectionsOffEndsTheSession) {
  struct Row {
    const char* name;
    std::vector<std::string> change;
    bool before_the_connect;
    const char* line;  // nullptr: the session goes on
  };
  const Row rows[] = {
      {"a strict reverse-path filter", {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"}, false,
       "The session's own connections are cut off: the host drops what 10.99.0.7 sends by vc0 (its reverse-path "
       "filter is strict, rp_filter 1, and the tunnel's routes take that address)"},
      {"a strict reverse-path filter of the uplink before the connect",
       {"sysctl", "-q", "-w", "net.ipv4.conf.vc0.rp_filter=1"}, true,
       "The session's own connections are cut off: the host drops what 10.99.0.7 sends by vc0 (its reverse-path "
       "filter is strict, rp_filter 1, and the tunnel's routes take that address)"},
      {"a loose reverse-path filter", {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=2"}, false, nullptr},
      {"a route of the host's own to the server through the tunnel", {"ip", "route", "add", "10.99.0.7/32", "dev",
       "varnel-vpn"}, false, "The session's own connections are cut off: the host's routing sends what goes to "
       "10.99.0.7 into varnel-vpn (table main)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    inClient([&] {
      const std::string routing_before = programOutput({"ip", "-4", "rule", "show"}) +
                                         programOutput({"ip", "-4", "route", "show", "table", "all"});
      HostSession session(side, log);
      if (row.before_the_connect) {
        ASSERT_TRUE(ran({row.change}));
        // The session ends as soon as the full tunnel is in place.
        static_cast<void>(session.connect());
      } else {
        ASSERT_TRUE(session.connect());
        expectTheFullTunnelHolds(session);
        ASSERT_TRUE(ran({row.change}));
      }
      if (row.line == nullptr) {
        sleepMs(300);
        expectTheFullTunnelHolds(session);
        EXPECT_EQ(session.errors(), std::vector<std::string>{});
        EXPECT_EQ(varnel_disconnect(session.client()), 0);
      } else {
        expectItEndedSaying(session, row.line);
      }
      EXPECT_TRUE(ran({{"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
                       {"sysctl", "-q", "-w", "net.ipv4.conf.vc0.rp_filter=0"}}));
      EXPECT_EQ(programOutput({"ip", "-4", "rule", "show"}) + programOutput({"ip", "-4", "route", "show", "table", "all"}),
                routing_before);
      log.clear();
    });
  }
}

// The tunnel interface deleted while the full tunnel's routes are being
// put in place (the moment the first half's command runs): the session
// ends with the one line that says the interface was deleted, not with a
// routing failure beside it, and it does not go on without its full
// tunnel.
TEST_F(HostChanges, TheTunnelInterfaceDeletedWhileTheFullTunnelGoesInPlaceEndsWithOneLine) {
  inClient([&] {
    std::atomic<bool> deleted{false};
    log.onEachLine([&](const LoggedLine& line) {
      if (line.text.starts_with("Running: route add -net 0.0.0.0/1 ") && !deleted.exchange(true)) {
        static_cast<void>(runProgram({"ip", "link", "del", "varnel-vpn"}));
      }
    });
    HostSession session(side, log);
    ASSERT_TRUE(session.connect({}, true));
    ASSERT_TRUE(waitFor([&] { return deleted.load(); }, 10000));
    log.onEachLine(nullptr);
    expectItEndedSaying(session, "The tunnel interface varnel-vpn was deleted");
  });
}

// A host that takes the tunnel's routing away again as soon as it is put
// back (a half of the full tunnel deleted over and over) ends the session
// with a line that says so, instead of putting it back for ever while
// traffic leaves outside the tunnel in between.
TEST_F(HostChanges, AHostThatKeepsRemovingTheTunnelsRoutingEndsTheSession) {
  inClient([&] {
    HostSession session(side, log);
    ASSERT_TRUE(session.connect());
    const std::string table = tunnelTable();
    std::atomic<bool> deleting{true};
    std::thread deleter([&] {
      while (deleting.load()) {
        static_cast<void>(runProgram({"ip", "route", "del", "0.0.0.0/1", "table", table}));
        sleepMs(5);
      }
    });
    const bool ended = session.endsWithin(20000);
    deleting.store(false);
    deleter.join();
    ASSERT_TRUE(ended);
    expectItEndedSaying(session,
                        "The tunnel's routing on the host is removed again each time it is put back (20 times, each "
                        "within 2 s of the one before)");
  });
}

// IPv6 with the full tunnel on: the tunnel carries none of this host's, so
// beyond the host's own IPv6 networks it is refused, also after a new
// IPv6 default route of the host's own; the host's own network keeps its
// way. A route of the host's own over the global addresses (2000::/3)
// would take what the refusal keeps: the session ends and says so, and
// IPv6 goes as before.
TEST_F(HostChanges, TheFullTunnelRefusesIpv6BeyondTheHostsOwnNetworks) {
  inClient([&] {
    ASSERT_TRUE(answers("2001:db8:99::7", true)) << "no IPv6 way out before the session";
    HostSession session(side, log);
    ASSERT_TRUE(session.connect());
    EXPECT_TRUE(ipv6Refused("2001:db8:99::7"));
    EXPECT_THAT(programOutput({"ip", "-6", "route", "get", "2001:db8:99::7"}), Not(HasSubstr("dev vc0")));
    EXPECT_TRUE(answers("fd00:77::1", true));

    ASSERT_TRUE(ran({{"ip", "-6", "route", "add", "default", "via", "fd00:77::1", "dev", "vc0", "metric", "10"}}));
    sleepMs(300);
    EXPECT_TRUE(session.connected());
    EXPECT_TRUE(ipv6Refused("2001:db8:99::7"));
    expectTheFullTunnelHolds(session);

    ASSERT_TRUE(ran({{"ip", "-6", "route", "add", "2000::/3", "via", "fd00:77::1", "dev", "vc0"}}));
    expectItEndedSaying(session,
                        "The full tunnel is bypassed: the host's routing sends 2001:db8::1 by vc0 (table main), not "
                        "refused");
    EXPECT_EQ(engineRouting(), "");
    EXPECT_TRUE(answers("2001:db8:99::7", true));
  });
}

// One session's end never touches another session's interface or routing:
// session A's interface is deleted, session B connects and takes the
// interface name, then A is closed. B's interface, routes and rules stay,
// and B goes on carrying traffic through the full tunnel.
TEST_F(HostChanges, OneSessionsCloseLeavesAnotherSessionsInterfaceAndRouting) {
  struct Row {
    const char* name;
    bool engine_session;  // A is a whole session, or only an adapter whose routes are on
  };
  const Row rows[] = {
      {"A is a session", true},
      {"A is an adapter that nothing watches", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    inClient([&] {
      HostSession a(side, log);
      VarnelClient bare;
      if (row.engine_session) {
        ASSERT_TRUE(a.connect());
      } else {
        bare.config.server_address = "10.99.0.7";
        ASSERT_TRUE(bare.adapter->open(bare).ok());
        bare.adapter->configure(0x0A4D0063, 0xFFFFFF00, 0x0A4D0001);  // 10.77.0.99/24 via 10.77.0.1
        configureFullTunnel(*bare.adapter, 0x0A4D0001);
        ASSERT_TRUE(bare.adapter->full_tunnel);
        ASSERT_THAT(pathTo("203.0.113.9"), HasSubstr("dev varnel-vpn"));
      }
      ASSERT_TRUE(ran({{"ip", "link", "del", "varnel-vpn"}}));

      HostSession b(side, log);
      ASSERT_TRUE(b.connect());
      const std::string b_routes = tunnelTableRoutes();
      const std::string b_routing = engineRouting();
      if (row.engine_session) {
        (void)varnel_disconnect(a.client());
      } else {
        bare.adapter->close();
      }
      EXPECT_THAT(programOutput({"ip", "link", "show", "dev", "varnel-vpn"}), HasSubstr(",UP"));
      EXPECT_EQ(tunnelTableRoutes(), b_routes);
      EXPECT_EQ(engineRouting(), b_routing);
      expectTheFullTunnelHolds(b);
      sleepMs(300);
      EXPECT_TRUE(b.connected());
      EXPECT_EQ(varnel_disconnect(b.client()), 0);
      EXPECT_EQ(engineRouting(), "");
    });
  }
}

}  // namespace
}  // namespace varnel
