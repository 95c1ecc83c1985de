/*
 * Tests for dialTcp and connectWithTimeout. A host dial callback, given per call or set
 * process-wide, is tried alone and ahead of any proxy. IP literals connect directly, skipping both
 * resolver and cache. Names are looked up in the DnsCache first, then through the injected
 * resolver, or through the system lookup when the environment's resolver is empty, and each
 * address is tried in order. Each DialTest gets its own ManualClock-driven cache and FakeResolver;
 * the hook functions share file-level globals that SetUp resets, and TearDown clears the
 * process-wide callback so a hook cannot leak into later tests.
 */
#include "transport/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/name_lookup.h"
#include "platform/test_namespaces.h"
#include "transport/tcp_dial_slot.h"
#include "transport/test_log_capture.h"
#include "transport/test_peers.h"

namespace varnel {
namespace {

using platform::SocketAddress;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::kLogError;
using testing::kLogInfo;
using testing::kLogWarning;
using testing::LoggedLine;
using testing::LogCapture;
using testing::ScriptedPeer;

// A resolver that answers from a table and counts its calls.
struct FakeResolver {
  // Returned on every call while no failure is set; an empty answer is returned as it is, and
  // dialTcp reports it as UnknownHostName.
  std::vector<SocketAddress> answer;
  // EngineError{} means no failure; any other value is returned in place of the answer.
  EngineError failure{};
  // Read after a dial to prove whether the resolver was consulted at all; it stays 0 for literals
  // and hooks.
  std::atomic<int> calls{0};

  // The lambda captures this, so the FakeResolver must outlive every dial made with it; host and
  // port are ignored.
  TcpResolver fn() {
    return [this](const std::string&, std::uint16_t) -> Result<std::vector<SocketAddress>> {
      ++calls;
      if (failure != EngineError{}) {
        return failure;
      }
      return answer;
    };
  }
};

// Dereferences the parse result, so only valid IP literals may be passed.
SocketAddress at(const char* ip, std::uint16_t port) { return *platform::parseIpLiteral(ip, port); }

// A port on 127.0.0.1 where nothing listens, so connects are refused.
std::uint16_t closedPort() { return testing::pickFreePort(); }

int connectedLoopbackSocket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The callbacks are plain function pointers with no context argument, so their settings and
// counters live in globals.
std::uint16_t g_hook_port = 0;
std::atomic<int> g_hook_calls{0};
std::string g_hook_host;
// Records the host it was asked for, so a test can check that the callback sees the target name
// rather than the proxy.
std::int32_t hookConnecting(const char* host, std::uint16_t) {
  ++g_hook_calls;
  g_hook_host = host;
  return connectedLoopbackSocket(g_hook_port);
}
// A negative return, which dialTcp reports as ConnectionFailed.
std::int32_t hookFailing(const char*, std::uint16_t) {
  ++g_hook_calls;
  return -1;
}
// Descriptor 0 is a valid handle, so this shows 0 is taken as success and not as failure.
std::int32_t hookZero(const char*, std::uint16_t) { return 0; }

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hook_calls = 0;
    g_hook_host.clear();
  }
  // The process-wide callback would otherwise stay installed for every later test.
  void TearDown() override { setTcpDialCallback(nullptr); }

  // The cache reads whole seconds from this clock, which advances in milliseconds, so
  // advance(300'000) moves it by 300 s.
  ManualClock clock{1'700'000'000'000LL};
  DnsCache cache{clock};
  FakeResolver resolver;
  // A new environment on each call, always sharing the fixture's resolver and cache.
  DialEnvironment env() { return DialEnvironment{resolver.fn(), &cache}; }
};

TEST_F(DialTest, HookFailureIsLoggedAndNothingElseIsTried) {
  // A real listener exists, so a fallback connect could succeed; the zero resolver count and the
  // single hook call show none was tried.
  ScriptedPeer would_be_target({});
  LogCapture log;
  TlsOptions options;
  options.dial_callback = hookFailing;
  auto dialed = dialTcp("127.0.0.1", would_be_target.port(), options, env());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), EngineError::ConnectionFailed);
  const std::string port = std::to_string(would_be_target.port());
  EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{
                             {kLogInfo, "TLS: dialing 127.0.0.1:" + port + " via host callback"},
                             {kLogError, "TLS: host dial callback returned -1 for 127.0.0.1:" + port},
                         }));
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(resolver.calls, 0);
}

TEST_F(DialTest, HookReturningZeroSuppliesHandleZero) {
  TlsOptions options;
  options.dial_callback = hookZero;
  auto dialed = dialTcp("vpn.example", 443, options, env());
  ASSERT_TRUE(dialed);
  EXPECT_TRUE(dialed->from_host_callback);
  EXPECT_EQ(dialed->socket.release(), 0);  // not ours to close: it is stdin here
}

TEST_F(DialTest, HookWinsOverProxyAndProcessHookIsUsedWhenNoneIsGiven) {
  ScriptedPeer target({});
  ScriptedPeer proxy({});
  g_hook_port = target.port();
  setTcpDialCallback(hookConnecting);
  TlsOptions options;
  // A working proxy is configured only to show that the hook is preferred over it.
  options.proxy.present = true;
  options.proxy.host = "127.0.0.1";
  options.proxy.port = proxy.port();
  auto dialed = dialTcp("vpn.example", 992, options, env());
  ASSERT_TRUE(dialed);
  EXPECT_TRUE(dialed->from_host_callback);
  EXPECT_EQ(g_hook_host, "vpn.example");
  // Closing the hooked connection lets the peer report what it accepted; empty data means no proxy
  // or TLS bytes were sent.
  dialed->socket.reset();
  EXPECT_TRUE(target.received().empty());
  EXPECT_TRUE(target.accepted());
  // The proxy must see no connection even after a short wait.
  EXPECT_FALSE(proxy.accepted(200));

  // A per-call hook takes the place of the process-wide one.
  options.dial_callback = hookFailing;
  // Resets the counter so the next check counts only the per-call hook.
  g_hook_calls = 0;
  EXPECT_FALSE(dialTcp("vpn.example", 992, options, env()));
  EXPECT_EQ(g_hook_calls, 1);
}

TEST_F(DialTest, LiteralConnectsWithoutResolverOrCache) {
  ScriptedPeer target({});
  TlsOptions options;
  auto dialed = dialTcp("127.0.0.1", target.port(), options, env());
  ASSERT_TRUE(dialed);
  EXPECT_FALSE(dialed->from_host_callback);
  EXPECT_EQ(resolver.calls, 0);
  // Literals are never stored in the cache.
  EXPECT_EQ(cache.size(), 0u);
  // Handed over connected and blocking.
  EXPECT_EQ(::fcntl(dialed->socket.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(DialTest, RefusedLiteralLogsTheMappedError) {
  const std::uint16_t port = closedPort();
  LogCapture log;
  auto dialed = dialTcp("127.0.0.1", port, TlsOptions{}, env());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), EngineError::ConnectionFailed);
  // The refusal is logged under the mapped error's name.
  EXPECT_THAT(log.lines(), Contains(LoggedLine{kLogError, "TLS: TCP connect to 127.0.0.1:" + std::to_string(port) +
                                                              " failed: ConnectionRefused"}));
}

TEST_F(DialTest, LiteralParsingTable) {
  struct Case {
    const char* name;
    const char* host;
    bool literal;
    int family;
    std::uint32_t scope;
  };
  const Case cases[] = {
      {"ipv4", "10.0.0.1", true, AF_INET, 0},
      {"ipv6", "2001:db8::1", true, AF_INET6, 0},
      {"ipv6_numeric_zone", "fe80::1%2", true, AF_INET6, 2},
      {"ipv6_named_zone", "fe80::1%lo", true, AF_INET6, 1},
      {"bracketed_ipv6_is_a_name", "[::1]", false, 0, 0},
      {"ipv4_with_extra_part", "10.0.0.1.7", false, 0, 0},
      {"ipv4_short", "10.0.1", false, 0, 0},
      {"unknown_zone", "fe80::1%nosuchif0", false, 0, 0},
      {"name", "vpn.example", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = platform::parseIpLiteral(c.host, 443);
    ASSERT_EQ(parsed.has_value(), c.literal);
    if (parsed) {
      EXPECT_EQ(parsed->family(), c.family);
      EXPECT_EQ(parsed->scopeId(), c.scope);
      EXPECT_EQ(parsed->port(), 443);
    }
  }
}

TEST_F(DialTest, BracketedIpv6GoesToTheResolver) {
  // Makes the resolver fail so that the bracketed host can be seen reaching it.
  resolver.failure = EngineError::UnknownHostName;
  LogCapture log;
  EXPECT_FALSE(dialTcp("[::1]", 443, TlsOptions{}, env()));
  EXPECT_EQ(resolver.calls, 1);
  EXPECT_THAT(log.texts(), Contains("TLS: DNS resolution failed: UnknownHostName"));
  // Failed lookups leave nothing in the cache.
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DialTest, NameFallsBackToTheNextAddress) {
  ScriptedPeer target({});  // listens on 127.0.0.1 only, so 127.0.0.2 refuses
  // Both answers carry port 443 while the peer listens on target.port(); the success shows dialTcp
  // puts the requested port on each address.
  resolver.answer = {at("127.0.0.2", 443), at("127.0.0.1", 443)};
  LogCapture log;
  auto dialed = dialTcp("vpn.example", target.port(), TlsOptions{}, env());
  ASSERT_TRUE(dialed);
  EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{
                             {kLogError, "TLS: TCP connect failed (poll revents=1c)"},
                             {kLogWarning, "TLS: TCP connect to DNS result #0 failed: ConnectionRefused (trying next)"},
                         }))
      << "127.0.0.2 refuses during the wait";
  dialed->socket.reset();
  EXPECT_TRUE(target.accepted());
}

TEST_F(DialTest, CachedNameIsDialledOnTheNewPortWithoutResolving) {
  ScriptedPeer target({});
  resolver.answer = {at("127.0.0.1", 443)};
  // First dial on a refused port stores the name and then drops it again, so
  // store it through a successful dial instead.
  ScriptedPeer first({});
  // A successful dial stores the resolved name.
  ASSERT_TRUE(dialTcp("vpn.example", first.port(), TlsOptions{}, env()));
  ASSERT_EQ(resolver.calls, 1);
  // Same name on a different port: the cached address is reused with the new port, so the resolver
  // count stays at 1.
  auto again = dialTcp("vpn.example", target.port(), TlsOptions{}, env());
  ASSERT_TRUE(again);
  EXPECT_EQ(resolver.calls, 1);
  again->socket.reset();
  EXPECT_TRUE(target.accepted());

  // 300 s equals kTtlSeconds, and an entry whose expiry is at or before now is dropped, so the
  // next dial resolves again.
  clock.advance(300'000);  // expired: resolved anew
  ScriptedPeer third({});
  ASSERT_TRUE(dialTcp("vpn.example", third.port(), TlsOptions{}, env()));
  EXPECT_EQ(resolver.calls, 2);
}

TEST_F(DialTest, NameWhoseAddressesAllFailIsDroppedFromTheCache) {
  const std::uint16_t port = closedPort();
  // Nothing listens on this port at either address, so both connects are refused.
  resolver.answer = {at("127.0.0.2", port), at("127.0.0.3", port)};
  LogCapture log;
  auto dialed = dialTcp("vpn.example", port, TlsOptions{}, env());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), EngineError::ConnectionFailed);
  const auto lines = log.texts();
  // Result #1 is the last of the two, yet it is logged the same way as earlier results before the
  // summary line.
  EXPECT_THAT(lines, Contains("TLS: TCP connect to DNS result #1 failed: ConnectionRefused (trying next)"));
  EXPECT_THAT(lines, Contains("TLS: All 2 DNS results failed for vpn.example, last err: ConnectionRefused"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(dialTcp("vpn.example", port, TlsOptions{}, env()));
  // The name was invalidated after the total failure, so the second dial resolved again.
  EXPECT_EQ(resolver.calls, 2);
}

TEST_F(DialTest, EmptyResolverAnswerIsUnknownHost) {
  LogCapture log;
  EXPECT_FALSE(dialTcp("vpn.example", 443, TlsOptions{}, env()));
  EXPECT_THAT(log.texts(), Contains("TLS: DNS resolution failed: UnknownHostName"));
}

TEST_F(DialTest, SystemResolverReachesLocalhost) {
  ScriptedPeer target({});
  // An empty resolver in the environment makes dialTcp use the system lookup.
  DialEnvironment system{{}, &cache};
  auto dialed = dialTcp("localhost", target.port(), TlsOptions{}, system);
  ASSERT_TRUE(dialed) << errorName(dialed.error());
  // Results from the system lookup are cached like injected ones.
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(DialTest, SystemResolverFailureNamesTheError) {
  LogCapture log;
  DialEnvironment system{{}, &cache};
  EXPECT_FALSE(dialTcp("no-such-host.invalid", 443, TlsOptions{}, system));
  // The error name depends on the system's resolver, so only its form is checked.
  EXPECT_THAT(log.texts(), Contains(MatchesRegex("TLS: DNS resolution failed: [A-Za-z]+")));
  EXPECT_EQ(cache.size(), 0u);
}

// A name whose name server never answers: the lookup is one of the dial's
// waits, so a stop ends it at once and the dial's time-out bounds it; the
// system's lookup left behind finishes once the name server answers.
class DialSilentNameServerTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  // How long a stop may take to end the dial, with room for a loaded
  // machine, and how far past its time-out the dial may end.
  static constexpr std::chrono::milliseconds kStopBound{1000};
  static constexpr std::chrono::milliseconds kTimeoutSlack{2000};

  // These tests need network namespaces and are skipped where they cannot be created.
  void SetUp() override {
    if (auto why = namespacesUnavailable()) GTEST_SKIP() << *why;
  }
  // Releasing the name server lets the abandoned system lookup finish; the test then waits up to
  // 15000 for every lookup to end, so none outlives the fixture.
  void TearDown() override {
    name_server.release();
    EXPECT_TRUE(waitFor([] { return platform::runningLookups() == 0; }, 15000));
  }

  // Dials the name where the name server is; how long the dial took.
  std::chrono::milliseconds dial(const TlsOptions& options) {
    // run executes the lambda where the silent name server answers lookups and returns a failure
    // description if that could not be set up.
    const auto failure = name_server.run([&] {
      const Clock::time_point start = Clock::now();
      // Result and time go into members because the lambda runs inside run; the caller reads them
      // once it returns.
      result = dialTcp("vpn.example.test", 443, options, DialEnvironment{{}, &cache});
      took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
    EXPECT_FALSE(failure) << *failure;
    return took;
  }

  SilentNameServer name_server;
  ManualClock clock{1'700'000'000'000LL};
  DnsCache cache{clock};
  Result<DialedSocket> result = EngineError::Unexpected;
  std::chrono::milliseconds took{0};
};

TEST_F(DialSilentNameServerTest, AStopEndsTheLookupAsACancel) {
  LogCapture log;
  AtomicFlag stop;
  TlsOptions options;
  options.stop = &stop;  // the default 30 s time-out
  std::thread dialling([&] { dial(options); });
  // Waits until the query has reached the server, so the stop lands while the lookup is pending.
  EXPECT_TRUE(name_server.queried(15000));
  sleepMs(100);
  stop.set();
  const Clock::time_point stopped = Clock::now();
  dialling.join();
  // A stop must end the pending lookup within kStopBound instead of waiting out the 30 s time-out.
  EXPECT_LE(Clock::now() - stopped, kStopBound);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::OperationCancelled);
  EXPECT_THAT(log.texts(), Not(Contains(HasSubstr("DNS resolution failed"))));  // a stop is no failure
  // A cancelled lookup leaves nothing in the cache.
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DialSilentNameServerTest, TheConnectTimeOutEndsTheLookup) {
  LogCapture log;
  TlsOptions options;
  options.timeout_ms = 500;
  const std::chrono::milliseconds dialled = dial(options);
  // The query had already arrived by the time the dial returned, so no wait is needed.
  EXPECT_TRUE(name_server.queried(0));
  // The dial lasts at least the 500 ms time-out and at most that plus kTimeoutSlack.
  EXPECT_GE(dialled, std::chrono::milliseconds(options.timeout_ms));
  EXPECT_LE(dialled, std::chrono::milliseconds(options.timeout_ms) + kTimeoutSlack);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::ConnectionFailed);
  // The time-out is logged as a name-server failure, while the dial itself returns
  // ConnectionFailed.
  EXPECT_THAT(log.texts(), Contains("TLS: DNS resolution failed: TemporaryNameServerFailure"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ConnectWithTimeoutTest, UnansweredConnectTimesOut) {
  std::vector<platform::UniqueSocket> accepted_by_the_stack;
  // The callback returns 0 for a connect that succeeded and the error value otherwise; sockets
  // that connected are kept open so they go on filling the backlog.
  const int failure = testing::firstFailureAgainstFullBacklog([&](std::uint16_t port) {
    auto r = connectWithTimeout(at("127.0.0.1", port), 200);
    if (!r) return static_cast<int>(r.error());
    accepted_by_the_stack.push_back(std::move(*r));
    return 0;
  });
  EXPECT_EQ(static_cast<EngineError>(failure), EngineError::ConnectionTimedOut);
}

TEST(ConnectWithTimeoutTest, RefusedConnectMapsTheSocketError) {
  LogCapture log;
  // The refusal arrives long before the 2000 ms limit.
  auto r = connectWithTimeout(at("127.0.0.1", closedPort()), 2000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::ConnectionRefused);
  // A loopback refusal arrives during the wait; the event bits print in
  // lower-case hex without prefix.
  EXPECT_THAT(log.texts(), Contains(MatchesRegex("TLS: TCP connect failed \\(poll revents=[0-9a-f]+\\)")));
}

TEST(ConnectWithTimeoutTest, Ipv6Loopback) {
  int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The address is zeroed, so bind picks a free port on ::1.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ::listen(listener, 4);
  // Reads back the port that bind picked.
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  TlsOptions options;
  // "::1" is a literal, so the dial connects directly without any lookup.
  auto dialed = dialTcp("::1", ntohs(addr.sin6_port), options);
  EXPECT_TRUE(dialed);
  ::close(listener);
}

}  // namespace
}  // namespace varnel
